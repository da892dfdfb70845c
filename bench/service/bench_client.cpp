// The TLS client of the service's figures. Each mode talks HTTP/1.1 over GnuTLS (TLS 1.3 only,
// the server's chain checked against the given trust file) to 127.0.0.1:<port>:
//   open     <port> <trust> <adapter>        prints the id of a new session
//   answer   <port> <trust> <form body>      prints the answer body of one request
//   first    <port> <trust> <form body> <n>  n requests, each on a fresh connection (full
//                                            handshake); prints "first <n> <median us> <p90 us>"
//   sessions <port> <trust> <adapter> <n>    n x (new session + release) on one connection;
//                                            prints "sessions <n> <mean us per session>"
//   mix      <port> <trust> <adapter> <n>    n requests of new sessions, Echo on live ones and
//                                            releases on one connection; prints "mix <n> <s>"
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolbox/encoding.h"
#include "version.h"
#include "json/jsonmap.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sent as the Origin header of every request, so all modes look like one page to the service; a
// request naming no origin is answered with noOrigin (61012).
constexpr const char* origin = "https://bench.localhost";

// The GnuTLS handle is itself a pointer to a struct, so unique_ptr can own it once
// remove_pointer_t has named that struct. The deleter is not called for a null handle.
struct CredentialsRelease {
    void operator()(gnutls_certificate_credentials_t credentials) const noexcept {
        gnutls_certificate_free_credentials(credentials);
    }
};
using Credentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsRelease>;

// Frees the session's state only. The closing alert is sent earlier, by the destructor of
// Connection.
struct SessionRelease {
    void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionRelease>;

// GnuTLS reports errors as negative codes, so zero and positive results, such as byte counts,
// pass.
void check(int code, const char* what) {
    if (code < 0)
        throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(code));
}

Credentials trustFrom(const char* file) {
    gnutls_certificate_credentials_t raw = nullptr;
    check(gnutls_certificate_allocate_credentials(&raw), "credentials");
    // Ownership is taken before the trust file is read, so the throw below still frees the
    // credentials.
    Credentials credentials(raw);
    // The call returns the number of certificates it took in. Zero is no GnuTLS error, yet it
    // would leave nothing to check the server against, so check() would not be enough here.
    if (gnutls_certificate_set_x509_trust_file(raw, file, GNUTLS_X509_FMT_PEM) <= 0)
        throw std::runtime_error(std::string("no trusted certificate in ") + file);
    return credentials;
}

// One keep-alive HTTPS connection.
class Connection {
  public:
    // Connects and completes the handshake before returning, so a constructed object is ready for
    // post(). GnuTLS keeps the credentials by reference: they must outlive the connection.
    Connection(asio::io_context& io, gnutls_certificate_credentials_t credentials,
               unsigned short port)
        : socket_(io), port_(port) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        // Small writes go out at once instead of waiting for an acknowledgement, which would
        // distort the timings.
        socket_.set_option(asio::ip::tcp::no_delay(true));
        gnutls_session_t raw = nullptr;
        check(gnutls_init(&raw, GNUTLS_CLIENT), "init");
        // The handle is owned before the next step that can throw. If one does, the members are
        // released but ~Connection does not run, so no closing alert is attempted on an unfinished
        // session.
        session_.reset(raw);
        check(gnutls_priority_set_direct(raw, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr),
              "priority");
        check(gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials), "credentials");
        // Makes the handshake itself verify the chain and the name; a mismatch appears as a fatal
        // handshake error below.
        gnutls_session_set_verify_cert(raw, "127.0.0.1", 0);
        // From here GnuTLS reads and writes the descriptor directly; the Asio socket only keeps it
        // open.
        gnutls_transport_set_int(raw, socket_.native_handle());
        int result = 0;
        // Non-fatal results, such as an interrupted call, mean the handshake must be called again.
        do {
            result = gnutls_handshake(raw);
        } while (result < 0 && gnutls_error_is_fatal(result) == 0);
        check(result, "handshake");
        if (gnutls_protocol_get_version(raw) != GNUTLS_TLS1_3)
            throw std::runtime_error("not TLS 1.3");
    }

    // Sends one POST of the form body and returns the answer body (status 200 required).
    std::string post(const std::string& form) {
        const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nOrigin: " + origin +
                                    "\r\nContent-Type: application/x-www-form-urlencoded"
                                    "\r\nConnection: keep-alive\r\nContent-Length: " +
                                    std::to_string(form.size()) + "\r\n\r\n" + form;
        // One call may accept only part of the request, so the loop advances by what was taken.
        // After AGAIN or INTERRUPTED, sent is unchanged and the call is repeated with the same
        // arguments, as GnuTLS requires.
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                gnutls_record_send(session_.get(), request.data() + sent, request.size() - sent);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                continue;
            check(static_cast<int>(n), "send");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t headerEnd = std::string::npos;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            receive();
        const std::string head = buffer_.substr(0, headerEnd);
        if (head.compare(0, 12, "HTTP/1.1 200") != 0)
            throw std::runtime_error("answer: " + head.substr(0, head.find('\r')));
        // Header names may come in any case. Lowering keeps the length, so an offset found in this
        // copy also fits head.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        // The leading line break keeps the search from matching the tail of a longer header name.
        // The pattern is 17 characters long, hence the + 17 below; strtoul skips the blank after
        // the colon and stops at the line's end.
        const std::size_t field = lower.find("\r\ncontent-length:");
        if (field == std::string::npos)
            throw std::runtime_error("answer without Content-Length");
        const std::size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
        // The 4 is the blank line's "\r\n\r\n": with headerEnd 120 and a length of 300, the answer
        // ends at byte 424.
        const std::size_t total = headerEnd + 4 + length;
        while (buffer_.size() < total)
            receive();
        std::string body = buffer_.substr(headerEnd + 4, length);
        // Only this answer is removed; bytes already read beyond it stay for the next post().
        buffer_.erase(0, total);
        return body;
    }

    // Sends the closing alert without waiting for the server's. The members then go in reverse
    // order, the session before the socket it uses.
    ~Connection() { gnutls_bye(session_.get(), GNUTLS_SHUT_WR); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

  private:
    void receive() {
        char chunk[16384];
        ssize_t n = 0;
        do {
            n = gnutls_record_recv(session_.get(), chunk, sizeof chunk);
        } while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
        // Zero is an orderly close. Without the throw, the loops in post() would wait forever for
        // bytes that cannot come.
        if (n == 0)
            throw std::runtime_error("connection closed by the server");
        check(static_cast<int>(n), "receive");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    asio::ip::tcp::socket socket_;
    TlsSession session_;
    unsigned short port_;
    std::string buffer_;
};

// The form body a page posts: "Parameter=" and the Base64 of the JSON, form-escaped.
std::string formBody(const std::string& json) {
    std::string body = "Parameter=";
    // These three Base64 characters have a meaning of their own in a form, where a plain + would
    // be read as a blank. "YQ==" becomes "YQ%3D%3D".
    for (char c : quillar::base64Encode(json.data(), json.size()))
        body += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return body;
}

// The adapter name is put into the JSON unescaped, so it must hold no quote or backslash. The
// version is the one this client was built with; an older service answers serviceTooOld.
std::string newSessionForm(const std::string& adapter) {
    return formBody(R"({"SessionId":"","FunctionName":"Echo","LibDir":")" + adapter +
                    R"(","ComName":")" + adapter + R"(","minServerVersion":")" +
                    quillar::service::serviceVersion + R"("})");
}

std::string echoForm(const std::string& id) {
    return formBody(R"({"SessionId":")" + id + R"(","FunctionName":"Echo"})");
}

std::string releaseForm(const std::string& id) {
    return formBody(R"({"SessionId":")" + id + R"(","FunctionName":"QuillarRelease"})");
}

// A decoded value of the answer; empty when missing.
std::string answerValue(const std::string& answer, const char* key) {
    quillar::JsonMapPtr map(quillar::parseJsonMap(answer.c_str()));
    if (!map)
        return {};
    const auto value = quillar::getJsonMapValue(map.get(), key);
    // A missing key, an unparsable answer and bad Base64 all give an empty text; the callers treat
    // each as a failure.
    return value ? quillar::base64DecodeText(value->c_str()).value_or("") : std::string();
}

std::string openSession(Connection& connection, const std::string& adapter) {
    const std::string answer = connection.post(newSessionForm(adapter));
    const std::string id = answerValue(answer, "SessionID");
    if (id.empty() || answerValue(answer, "result") != "0")
        throw std::runtime_error("no new session: " + answer);
    return id;
}

// Throws on a bad answer, so that failed calls never count as fast ones.
void expectEcho(const std::string& answer) {
    if (answerValue(answer, "result") != "0" || answerValue(answer, "LibVersion").empty())
        throw std::runtime_error("Echo failed: " + answer);
}

double microseconds(Clock::duration spent) {
    return std::chrono::duration<double, std::micro>(spent).count();
}

int run(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s open|answer|first|sessions|mix <port> <trust file> <text> [n]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    // Declared before any Connection, as is io, so both outlive it. A bad trust file fails here,
    // before the mode is looked at.
    const Credentials credentials = trustFrom(argv[3]);
    const std::string text = argv[4];
    const long count = argc > 5 ? std::atol(argv[5]) : 0;
    // Never run: the socket needs a context, but only blocking calls are used.
    asio::io_context io;

    if (mode == "open") {
        Connection connection(io, credentials.get(), port);
        // The session is not released, so the printed id can be used by later requests.
        std::printf("%s\n", openSession(connection, text).c_str());
    } else if (mode == "answer") {
        Connection connection(io, credentials.get(), port);
        std::fputs(connection.post(text).c_str(), stdout);
    } else if (mode == "first") {
        std::vector<double> times;
        std::size_t size = 0;
        for (long i = 0; i < count; ++i) {
            // The clock covers connecting, handshake, request and answer. It is read again while
            // the connection is still open, so closing it is not counted.
            const auto start = Clock::now();
            Connection connection(io, credentials.get(), port);
            size += connection.post(text).size();
            times.push_back(microseconds(Clock::now() - start));
        }
        std::sort(times.begin(), times.end());
        if (times.empty() || size == 0)
            throw std::runtime_error("no answers");
        // Positions in the sorted times: for 200 requests, the median is entry 100 and the p90
        // entry 180, counted from 0.
        std::printf("first %ld %.1f %.1f\n", count, times[times.size() / 2],
                    times[times.size() * 9 / 10]);
    } else if (mode == "sessions") {
        Connection connection(io, credentials.get(), port);
        // Started after the handshake, which is therefore not part of the mean.
        const auto start = Clock::now();
        for (long i = 0; i < count; ++i) {
            const std::string id = openSession(connection, text);
            const std::string closed = connection.post(releaseForm(id));
            // A release that worked has no "result" entry in its answer, so the mere presence of
            // the word is a failure.
            if (closed.find("result") != std::string::npos)
                throw std::runtime_error("release failed: " + closed);
        }
        std::printf("sessions %ld %.1f\n", count,
                    microseconds(Clock::now() - start) / static_cast<double>(count));
    } else if (mode == "mix") {
        // Every tenth request opens a session and every tenth closes the oldest one, so that
        // sessions keep coming and going around a steady set of 16; the rest are Echo calls.
        Connection connection(io, credentials.get(), port);
        std::deque<std::string> live;
        long done = 0;
        const auto start = Clock::now();
        // The first requests fill the set; they count towards n and the time.
        for (; done < count && live.size() < 16; ++done)
            live.push_back(openSession(connection, text));
        // Starts at 16 with 16 sessions: request 17 releases one, 23 opens one, 27 releases again,
        // so the set moves between 15 and 16 and the modulo below never divides by zero.
        for (std::size_t next = 0; done < count; ++done) {
            if (done % 10 == 3) {
                live.push_back(openSession(connection, text));
            } else if (done % 10 == 7 && !live.empty()) {
                connection.post(releaseForm(live.front()));
                live.pop_front();
            } else {
                expectEcho(connection.post(echoForm(live[next++ % live.size()])));
            }
        }
        // The set is closed too, so that consecutive runs start from the same state.
        for (const std::string& id : live)
            connection.post(releaseForm(id));
        // The time includes the closing releases, but done does not: with n = 1000, 15 more
        // requests are sent.
        std::printf("mix %ld %.1f\n", done, microseconds(Clock::now() - start) / 1e6);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Catching here lets the stack unwind, so open connections are closed properly. A failure
        // ends with 1, wrong usage with 2.
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench client: %s\n", failure.what());
        return 1;
    }
}
