// A Windows HTTPS client for the tests and the figures: WinHTTP, so that it trusts what the
// system trusts (the ROOT store) and talks TLS as Windows programs on this machine do.
//
//   quillar_https_client [options] https://localhost:<port>/<path>
//     --body <text>         POST the text (a form body) instead of a GET
//     --header <line>       one more request header ("Name: value"), may repeat
//     --tls11               offer TLS 1.1 alone
//     --rounds <n>          send the request once to open the connection, then n times more
//                           over it, kept alive, and print "rounds <n> seconds <s>" (the n
//                           timed ones) after the last answer
//
// Prints "status <code>" and then the answer's body; exit code 0 when an answer arrived. A
// failure prints "error <WinHTTP error number> in <call>" (12157 for any TLS failure under wine,
// 12175 for a server certificate not trusted or not for the name) and exits with 1; wrong
// arguments exit with 2.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct InternetHandle {
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    ~InternetHandle() {
        if (handle != nullptr)
            ::WinHttpCloseHandle(handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    explicit operator bool() const { return handle != nullptr; }
};

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          length);
    return result;
}

struct Options {
    std::string url;
    std::string body;
    bool post = false;
    std::vector<std::string> headers;
    bool tls11 = false;
    long rounds = 1;
    bool timed = false;
};

struct Failure {
    DWORD code;
    const char* call;
};

int fail(const Failure& failure) {
    std::printf("error %lu in %s\n", failure.code, failure.call);
    return 1;
}

// One request on the connection: its status and body, or the failing call.
bool exchange(HINTERNET connection, const URL_COMPONENTS& url, const Options& options,
              DWORD& status, std::string& body, Failure& failure) {
    const std::wstring path(url.lpszUrlPath, url.dwUrlPathLength + url.dwExtraInfoLength);
    const InternetHandle request(::WinHttpOpenRequest(
        connection, options.post ? L"POST" : L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) {
        failure = {::GetLastError(), "WinHttpOpenRequest"};
        return false;
    }
    std::wstring headers;
    if (options.post)
        headers += L"Content-Type: application/x-www-form-urlencoded\r\n";
    for (const std::string& header : options.headers)
        headers += wide(header) + L"\r\n";
    const DWORD length = static_cast<DWORD>(options.body.size());
    if (!::WinHttpSendRequest(request.handle,
                              headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L),
                              options.post ? const_cast<char*>(options.body.data()) : nullptr,
                              options.post ? length : 0, options.post ? length : 0, 0)) {
        failure = {::GetLastError(), "WinHttpSendRequest"};
        return false;
    }
    if (!::WinHttpReceiveResponse(request.handle, nullptr)) {
        failure = {::GetLastError(), "WinHttpReceiveResponse"};
        return false;
    }
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(
            request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        failure = {::GetLastError(), "WinHttpQueryHeaders"};
        return false;
    }
    body.clear();
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.handle, &available)) {
            failure = {::GetLastError(), "WinHttpQueryDataAvailable"};
            return false;
        }
        if (available == 0)
            return true;
        const std::size_t at = body.size();
        body.resize(at + available);
        DWORD read = 0;
        if (!::WinHttpReadData(request.handle, body.data() + at, available, &read)) {
            failure = {::GetLastError(), "WinHttpReadData"};
            return false;
        }
        body.resize(at + read);
    }
}

int run(const Options& options) {
    const std::wstring url = wide(options.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS)
        return fail({::GetLastError(), "WinHttpCrackUrl (an https URL)"});

    const InternetHandle session(::WinHttpOpen(L"KORVENTAQuillar test client",
                                               WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return fail({::GetLastError(), "WinHttpOpen"});
    if (options.tls11) {
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
        if (!::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                sizeof protocols))
            return fail({::GetLastError(), "WinHttpSetOption (secure protocols)"});
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const InternetHandle connection(::WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0));
    if (!connection)
        return fail({::GetLastError(), "WinHttpConnect"});

    DWORD status = 0;
    std::string body;
    Failure failure{};
    // The connection and its handshake come with the first request, which is not timed.
    if (options.timed && !exchange(connection.handle, parts, options, status, body, failure))
        return fail(failure);
    const auto started = std::chrono::steady_clock::now();
    for (long round = 0; round < options.rounds; ++round)
        if (!exchange(connection.handle, parts, options, status, body, failure))
            return fail(failure);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("status %lu\n%s\n", status, body.c_str());
    if (options.timed)
        std::printf("rounds %ld seconds %.6f\n", options.rounds, took.count());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--body" && hasValue) {
            options.body = argv[++i];
            options.post = true;
        } else if (argument == "--header" && hasValue) {
            options.headers.emplace_back(argv[++i]);
        } else if (argument == "--tls11") {
            options.tls11 = true;
        } else if (argument == "--rounds" && hasValue) {
            options.rounds = std::strtol(argv[++i], nullptr, 10);
            options.timed = true;
        } else if (options.url.empty() && argument.rfind("https://", 0) == 0) {
            options.url = argument;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--body text] [--header line]... [--tls11] "
                         "[--rounds n] https://host:port/path\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.url.empty() || options.rounds < 1) {
        std::fprintf(stderr, "%s: an https URL and at least one round are needed\n", argv[0]);
        return 2;
    }
    return run(options);
}
