/*
 * Runs the real service and worker programs in a throwaway folder tree and talks to the service
 * through curl. The constructor must finish the folders, environment and ini before the worker
 * makes the certificates, which request() and handshake() then use to verify the service. start()
 * launches a service and watches its log, while post() stores a body in a file and hands it to
 * request(), which turns curl's output files into an HttpReply. The environment is changed for the
 * whole process and not put back.
 */
#include "service_harness.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process/process.h"
#include "toolbox/encoding.h"
#include "toolbox/text.h"
#include "json/jsonmap.h"

namespace quillar::testing {

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell takes every character literally, so an embedded quote has to
// close the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    return quoted + "'";
}

// A file that cannot be opened gives an empty string; request() relies on this when curl wrote no
// headers or body.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

void run(const std::string& command) {
    if (platform::runShell(command) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Tells apart the folders of several harnesses in one process. It is a plain int, so harnesses
// must not be constructed on several threads at once.
int counter = 0;

} // namespace

ServiceHarness::ServiceHarness() {
    root_ =
        fs::temp_directory_path() / ("quillar-service-" + std::to_string(platform::processId()) +
                                     "-" + std::to_string(++counter));
    fs::remove_all(root_);
    data_ = root_ / "data";
    logs_ = root_ / "log";
    for (const char* name : {"home", "run", "data", "state", "log"}) {
        fs::create_directories(root_ / name);
        fs::permissions(root_ / name, fs::perms::owner_all, fs::perm_options::replace);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("QUILLAR_DATA_DIR", data_.c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    std::ofstream(root_ / "run" / "KORVENTAQuillar.ini")
        << "[KORVENTAQuillar]\nLog File=" << (logs_ / "service.log").string() << "\nLog Level=5\n";

    // The installation's own certificates, made as a user's installation makes them.
    run(std::string(QUILLAR_WORKER_PROGRAM) + " -installCert >/dev/null 2>&1");
    // The worker's output is discarded above, so its success is also judged by the files it must
    // leave.
    if (!fs::exists(data_ / "data.dat") || !fs::exists(data_ / "data.key") ||
        !fs::exists(rootCertificate()))
        throw std::runtime_error("the worker wrote no installation certificate");
}

ServiceHarness::~ServiceHarness() {
    for (auto& service : services_) {
        // Only a service still running is killed, and it is waited for so that it has ended before
        // its folder is deleted.
        if (!service->exitCodeIfEnded()) {
            service->kill();
            service->wait();
        }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

// The command line is passed as one argument, not split at spaces. The returned reference stays
// owned by the harness. Reaching the deadline or an early exit of the service also returns
// normally, so the caller has to check the outcome.
platform::ChildProcess& ServiceHarness::start(const std::string& commandLine) {
    std::vector<std::string> argv{QUILLAR_SERVICE_PROGRAM};
    if (!commandLine.empty())
        argv.push_back(commandLine);
    // The search starts at this length, so the initialization line of a service started earlier is
    // not taken for the new one's.
    const std::size_t before = log().size();
    auto child = platform::spawnHidden(argv);
    if (!child)
        throw std::runtime_error("service did not start");
    platform::ChildProcess& service = *child;
    services_.push_back(std::move(child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find("KORVENTAQuillar initialization: ", before) != std::string::npos ||
            service.exitCodeIfEnded())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return service;
}

std::string ServiceHarness::log() const {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs_, error))
        all += readFile(entry.path());
    return all;
}

// Looks at the log at least once, even with a timeout of 0, and searches all of it, including text
// from before the call.
bool ServiceHarness::waitForLog(const std::string& text, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

HttpReply ServiceHarness::request(const std::vector<std::string>& arguments,
                                  const std::string& url) const {
    // Requests may be sent from several threads at once: each has files of its own.
    const std::string number = std::to_string(++exchanges_);
    const fs::path headers = root_ / ("reply" + number + ".headers");
    const fs::path body = root_ / ("reply" + number + ".body");
    std::string command = std::string(QUILLAR_CURL) + " -s --max-time 20 --cacert " +
                          quote(rootCertificate()) + " -D " + quote(headers) + " -o " + quote(body);
    for (const std::string& argument : arguments)
        command += " " + quote(argument);
    // The installation's certificate names localhost and 127.0.0.1, not ::1: the IPv6 listener
    // is reached under the name localhost, as a browser on this machine reaches it.
    std::string target = url;
    if (const std::string v6 = "https://[::1]:"; target.starts_with(v6)) {
        const std::string rest = target.substr(v6.size());
        const std::string port = rest.substr(0, rest.find('/'));
        command += " --resolve " + quote("localhost:" + port + ":[::1]");
        target = "https://localhost:" + rest;
    }
    command += " " + quote(target);
    HttpReply reply;
    // Kept instead of thrown, so a test can examine a refused connection or a failed TLS
    // handshake.
    reply.clientExit = platform::runShell(command);

    std::istringstream lines(readFile(headers));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("HTTP/")) {
            // An interim "100 Continue" is no answer.
            const int status = std::atoi(line.substr(line.find(' ') + 1).c_str());
            // A later status line overwrites an earlier one: 100 gives 0, and a following 200
            // gives 200.
            reply.status = status >= 200 ? status : 0;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = *toLowerCopy(line.substr(0, colon).c_str());
        // Skips the colon and one space. For "X:" the colon is at 1 and 3 exceeds the length 2, so
        // the start is clamped to 2 and the value is empty; substr would throw beyond the end.
        reply.headers[name] = line.substr(colon + 2 <= line.size() ? colon + 2 : line.size());
    }
    const std::string json = readFile(body);
    fs::remove(headers);
    fs::remove(body);
    if (!json.empty()) {
        JsonMapPtr map(parseJsonMap(json.c_str()));
        // A body that yields no map leaves the values empty.
        for (int i = 0; map && i < map->count; ++i) {
            const auto& entry = map->entries[i];
            // Values arrive as Base64. A null value is decoded as empty text, and a failed
            // decoding leaves a visible marker.
            const auto decoded = base64DecodeText(entry.value != nullptr ? entry.value : "");
            reply.values[entry.key] = decoded.value_or("<undecodable>");
        }
    }
    return reply;
}

HttpReply ServiceHarness::post(const std::string& body, const std::vector<std::string>& extra,
                               const std::string& url) const {
    const fs::path file = root_ / ("request" + std::to_string(++exchanges_) + ".body");
    std::ofstream(file, std::ios::binary) << body;
    // --data-binary sends the file's bytes unchanged, line breaks included.
    std::vector<std::string> arguments{"--data-binary", "@" + file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    HttpReply reply = request(arguments, url);
    fs::remove(file);
    return reply;
}

// Returns the client's exit code. Input from /dev/null ends the session once the connection is
// made, instead of waiting for typed data.
int ServiceHarness::handshake(const std::string& priority) const {
    return platform::runShell(std::string(QUILLAR_GNUTLS_CLI) + " --x509cafile " +
                              quote(rootCertificate()) + " --priority " + quote(priority) +
                              " -p 56722 localhost </dev/null >/dev/null 2>&1");
}

std::string parameterBody(const std::string& json) {
    std::string encoded = base64Encode(json.data(), json.size());
    std::string body = "Parameter=";
    // These three Base64 characters have meanings of their own in form data; a bare plus would be
    // read as a space. For example, {} encodes to e30= and the body becomes Parameter=e30%3D.
    for (char c : encoded)
        body += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return body;
}

bool appearInOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos)
            return false;
        // The search resumes behind the match, so matches cannot overlap: "ab" then "bc" is not
        // found in "abc".
        at += text.size();
    }
    return true;
}

} // namespace quillar::testing
