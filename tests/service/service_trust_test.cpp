// Who the service answers: only its own user's connections, idle connections only for a while,
// and no secret of a page in its log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "platform/process/process.h"
#include "service_harness.h"
#include "version.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both the refused and the answered requests send this one body. Its minimum version is the
// service's own, so the text is assembled at start-up instead of being a single literal.
const std::string echo = R"({"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo",)"
                         R"("ComName":"QuillarDemo","minServerVersion":")" +
                         std::string(service::serviceVersion) + R"("})";

// Root with its real user ids (no user namespace maps them), which may act as any user.
bool actsAsAnyUser() {
    if (::geteuid() != 0)
        return false;
    // The first line of uid_map holds the first id inside, the first id outside and the length. "0
    // 0 4294967295" maps every id to itself; a namespace showing "0 1000 1" gives false, as does a
    // file that cannot be read.
    std::ifstream map("/proc/self/uid_map");
    unsigned inside = 0, outside = 0, count = 0;
    return static_cast<bool>(map >> inside >> outside >> count) && inside == 0 && outside == 0 &&
           count == 4294967295u;
}

// A plain TCP connection to the IPv4 listener; empty when it cannot be made.
UniqueFd connectPlain(std::uint16_t port) {
    // Close-on-exec keeps programs started later, such as curl, from inheriting the socket and
    // holding the connection open.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// The peer has closed the connection (end of file or reset), without waiting.
bool closedByPeer(int fd) {
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    // A result of 0 means nothing has happened on the socket, so it counts as still open; so does
    // a failed poll.
    if (::poll(&watch, 1, 0) <= 0)
        return false;
    char byte;
    // Readable does not mean closed: pending data gives 1 and counts as open, 0 is end of file,
    // and an error such as ECONNRESET counts as closed. One pending byte is consumed per call.
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ServiceTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        harness_.start();
        // The tests dial the ports themselves without retrying, so they must not begin before the
        // service reports that it is up.
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }
    ServiceHarness harness_;
};

TEST_F(ServiceTrust, AnotherUserIsRefusedBeforeTheHandshake) {
    if (!actsAsAnyUser())
        GTEST_SKIP() << "acting as uid 65534 needs root outside a user namespace";
    // The request body where the other user may read it.
    const fs::path body = fs::temp_directory_path() /
                          ("quillar-trust-" + std::to_string(platform::processId()) + ".body");
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before any curl reads it.
    std::ofstream(body) << parameterBody(echo);
    fs::permissions(body, fs::perms::owner_all | fs::perms::others_read);
    // Clearing the supplementary groups matters: otherwise the process would keep root's groups
    // along with the new uid and gid.
    const std::string asOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Without -f curl exits with 0 whatever the HTTP status, so a non-zero exit means the exchange
    // itself failed. The time limit turns a hanging connection into such a failure too.
    const std::string curl = std::string(QUILLAR_CURL) + " -s -o /dev/null --max-time 10 ";
    const std::string valid =
        "-k -H 'Origin: https://app.example' --data-binary @" + body.string() + " ";
    const struct {
        const char* name;
        std::string command;
    } attempts[] = {
        {"plain TCP", curl + "http://127.0.0.1:56722/"},
        {"TLS only", std::string(QUILLAR_GNUTLS_CLI) +
                         " --insecure -p 56722 127.0.0.1 </dev/null >/dev/null 2>&1"},
        {"TLS with a valid request", curl + valid + "https://127.0.0.1:56722/"},
        {"IPv6 with a valid request", curl + valid + "https://[::1]:56822/"},
    };
    for (const auto& attempt : attempts)
        EXPECT_NE(platform::runShell(asOther + attempt.command), 0) << attempt.name;
    // The same request of the service's own user is answered.
    EXPECT_EQ(platform::runShell(curl + valid + "https://127.0.0.1:56722/"), 0);
    fs::remove(body);

    const std::string log = harness_.log();
    std::size_t refusals = 0;
    // The newline in the searched text makes the uid match as a whole number. The four attempts
    // must leave four such lines, including the plain TCP one, which never starts TLS.
    for (std::size_t at = log.find("Connection of another user refused, uid: 65534\n");
         at != std::string::npos;
         at = log.find("Connection of another user refused, uid: 65534\n", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, std::size(attempts)) << log;
    // The first and last positions differ as soon as the text occurs twice, which would happen if
    // a refused request got as far as the owner's.
    EXPECT_EQ(log.find("Release Mode"), log.rfind("Release Mode"))
        << "only one request reached the gate";
}

// A client holding more idle connections than a listener takes delays another client by at most
// the idle time-out, and the service closes every one of them.
TEST_F(ServiceTrust, IdleConnectionsAreClosedAndDelayOthersAtMostTheTimeout) {
    constexpr std::size_t idleCount = 1100;
    // The 256 descriptors beyond the idle ones are for whatever else this process opens, so the
    // limit needed is 1356.
    if (platform::raiseOpenFileLimit(idleCount + 256) < idleCount + 256)
        GTEST_SKIP() << "this process may not open " << idleCount << " sockets";
    // The descriptors must stay here until the end: closing them on this side would free the
    // listener and leave nothing to measure.
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < idleCount; ++i) {
        UniqueFd fd = connectPlain(56722);
        ASSERT_TRUE(fd) << "connection " << i;
        idle.push_back(std::move(fd));
    }
    const auto start = Clock::now();
    const HttpReply reply = harness_.post(
        parameterBody(echo), {"-H", "Origin: https://app.example"}, "https://127.0.0.1:56722/");
    const auto waited = Clock::now() - start;
    EXPECT_EQ(reply.status, 200) << "curl exit " << reply.clientExit;
    EXPECT_LE(waited, std::chrono::seconds(16));

    // The listener's own connections end after one time-out; those it could take only then end
    // one time-out later.
    const auto deadline = Clock::now() + std::chrono::seconds(33);
    std::size_t open = idle.size();
    while (open > 0 && Clock::now() < deadline) {
        // Each round counts afresh over all sockets, so after the deadline the number left is that
        // of the last round.
        open = 0;
        for (const UniqueFd& fd : idle)
            open += closedByPeer(fd.get()) ? 0 : 1;
        if (open > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(harness_.post(parameterBody(echo), {"-H", "Origin: https://app.example"}).status,
              200);
}

// Each secret takes a different way in: a request field, a stored value and the query of a
// Referer. The results are checked as well, so a refused request cannot pass for a silent log.
TEST_F(ServiceTrust, APagesSecretsNeverReachTheLog) {
    const std::string pin = "pin-4711-never-logged";
    const std::string stored = "stored-value-never-logged";
    const std::string token = "referer-token-never-logged";
    const std::string created = R"({"SessionId":"trust","FunctionName":"Echo",)"
                                R"("LibDir":"QuillarDemo","ComName":"QuillarDemo",)"
                                R"("minServerVersion":"0.0.0.0","QuillarPin":")" +
                                pin + R"("})";
    EXPECT_EQ(harness_.post(parameterBody(created), {"-H", "Origin: https://app.example"})
                  .values.at("result"),
              "0");
    const std::string store = R"({"SessionId":"trust","FunctionName":"setQuillarValue",)"
                              R"("channel":"c","domain_list":"app.example","value":")" +
                              stored + R"("})";
    EXPECT_EQ(harness_.post(parameterBody(store), {"-H", "Origin: https://app.example"})
                  .values.at("result"),
              "0");
    const std::string read = R"({"SessionId":"trust","FunctionName":"getQuillarValue",)"
                             R"("channel":"c"})";
    // This request carries a Referer in place of the Origin header, which is how the token reaches
    // the service.
    EXPECT_EQ(
        harness_
            .post(parameterBody(read), {"-H", "Referer: https://app.example/page?session=" + token})
            .values.at("result"),
        stored);
    const std::string log = harness_.log();
    for (const std::string& secret : {pin, stored, token})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The field is logged with its value masked and only its length given, here "QuillarPin: ***
    // (21 bytes)". Finding it shows that the request's fields were logged at all.
    EXPECT_NE(log.find("QuillarPin: *** (" + std::to_string(pin.size()) + " bytes)"),
              std::string::npos);
}

// An IP address, a name with an empty label and a bare host name are each sent as the TLS server
// name; the handshake must still present a chain that verifies against the harness's root.
TEST_F(ServiceTrust, ServerNamesTheEngineCannotUseAreIgnored) {
    for (const char* name : {"127.0.0.1", "junk..name", "localhost"}) {
        // The echo ends the client's input so that it does not wait for more. The pipeline's exit
        // code is grep's, so 0 means the verification line was found.
        const std::string command =
            "echo | openssl s_client -connect 127.0.0.1:56722 -servername '" + std::string(name) +
            "' -CAfile '" + harness_.rootCertificate().string() +
            "' 2>/dev/null | grep -q 'Verify return code: 0'";
        EXPECT_EQ(platform::runShell(command), 0) << name;
    }
}

} // namespace
} // namespace quillar::testing
