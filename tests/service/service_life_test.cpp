// The service's life: start lines, a stop order through the channel, and the failing starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "ipc/channel.h"
#include "port_holder.h"
#include "service_harness.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

// Builds the expected lines in the order the service opens its listeners: port by port, IPv4
// before IPv6, which makes 3 x 2 = 6. The stop order must then end it with status 0 and release
// the ports in the same order.
TEST(ServiceLife, StartsSixListenersAndStopsInOrderOnStopOrder) {
    ServiceHarness harness;
    platform::ChildProcess& service = harness.start();
    ASSERT_TRUE(harness.waitForLog("KORVENTAQuillar initialization: Success")) << harness.log();
    std::vector<std::string> startLines{"Support port: 56722 56822 56922", "Cert filepath: "};
    for (const char* port : {"56722", "56822", "56922"}) {
        for (const char* address : {"127.0.0.1:", "[::1]:"}) {
            startLines.push_back(std::string("Detect port ") + port + " state: Free");
            startLines.push_back(std::string("KORVENTAQuillar at ") + address + port +
                                 " launch state: Success");
        }
    }
    startLines.push_back("HTTPS Mode");
    startLines.push_back("KORVENTAQuillar initialization: Success");
    EXPECT_TRUE(appearInOrder(harness.log(), startLines)) << harness.log();
    // An ordinary start must not report an earlier crash, and the key's PEM text must not reach
    // the log.
    EXPECT_EQ(harness.log().find("Detected Quillar crash"), std::string::npos);
    EXPECT_EQ(harness.log().find("PRIVATE KEY"), std::string::npos);

    sendIPCMsgWin("KORVENTAQuillarMonitor.exe", "KORVENTAQuillar.exe", instructionStop);
    // Waits before reading the log again, since the closing lines are complete only once the
    // process has ended.
    EXPECT_EQ(service.wait(), 0);
    EXPECT_TRUE(
        appearInOrder(harness.log(),
                      {"[QuillarFinal] Release adapters success", "[QuillarFinal] Ready to suicide",
                       "Releasing port: 56722", "Releasing port: 56822", "Releasing port: 56922",
                       "KORVENTAQuillar terminated."}))
        << harness.log();
}

TEST(ServiceLife, SecondInstanceFindsEveryPortTakenAndEndsWithOne) {
    ServiceHarness harness;
    platform::ChildProcess& first = harness.start();
    ASSERT_TRUE(harness.waitForLog("KORVENTAQuillar initialization: Success"));
    // Started with an argument, unlike the first one; this start is expected to log "Detected
    // Quillar crash", which the plain start in the test above must not.
    platform::ChildProcess& second = harness.start("3");
    EXPECT_EQ(second.wait(), 1);
    const std::string log = harness.log();
    EXPECT_TRUE(appearInOrder(log, {"Detected Quillar crash",
                                    "Detect port 56722 state: In use, try next port",
                                    "Detect port 56922 state: In use, try next port",
                                    "Exception: KORVENTAQuillar initialization: Failed",
                                    "Releasing port: 56922", "KORVENTAQuillar terminated."}))
        << log;
    // The losing instance must leave the running one alone: an empty value means that the first
    // has not ended.
    EXPECT_FALSE(first.exitCodeIfEnded().has_value());
    // The order names programs, not a process, so it is sent only after the second instance has
    // ended and the first is left to take it.
    sendIPCMsgWin("KORVENTAQuillarMonitor.exe", "KORVENTAQuillar.exe", instructionStop);
    EXPECT_EQ(first.wait(), 0);
}

// 127.0.0.1:56722 taken by another program of this user: only that listener is skipped. Taken
// by another user (whose service got there first): the whole port stays theirs, [::1]:56722
// included, so that neither user's pages reach the other's service half the time.
TEST(ServiceLife, APortTakenOnIPv4IsSkippedOnBothFamiliesOnlyWhenAnotherUserHoldsIt) {
    for (const bool anotherUser : {false, true}) {
        SCOPED_TRACE(anotherUser ? "another user" : "this user");
        // Declared before the harness, so the port is taken before the service starts and is given
        // back only after the harness is gone.
        PortHolder holder(56722, anotherUser);
        // Skipping returns from the whole test, which loses nothing because the round for this
        // user comes first. In that round a port that can't be held is a failure, not a skip.
        if (anotherUser && !holder.holds())
            GTEST_SKIP() << "a listener of another user needs root";
        ASSERT_TRUE(holder.holds());
        ServiceHarness harness;
        platform::ChildProcess& service = harness.start();
        ASSERT_TRUE(harness.waitForLog("KORVENTAQuillar initialization: Success")) << harness.log();
        std::vector<std::string> lines{"Detect port 56722 state: In use, try next port"};
        if (anotherUser)
            lines.emplace_back(
                "Detect port 56722 state: Another user's on 127.0.0.1, try next port");
        else
            lines.emplace_back("KORVENTAQuillar at [::1]:56722 launch state: Success");
        for (const char* launched :
             {"127.0.0.1:56822", "[::1]:56822", "127.0.0.1:56922", "[::1]:56922"})
            lines.push_back(std::string("KORVENTAQuillar at ") + launched +
                            " launch state: Success");
        EXPECT_TRUE(appearInOrder(harness.log(), lines)) << harness.log();
        // The ordered lines only prove what is present. This check also proves absence: the IPv6
        // listener must have started for this user's holder and must not have for another user's.
        EXPECT_EQ(harness.log().find("[::1]:56722 launch state: Success") != std::string::npos,
                  !anotherUser);
        sendIPCMsgWin("KORVENTAQuillarMonitor.exe", "KORVENTAQuillar.exe", instructionStop);
        EXPECT_EQ(service.wait(), 0);
    }
}

// Each row damages one thing in a fresh data folder and expects the start to end by itself, with
// that row's exit code and log lines.
TEST(ServiceLife, MissingOrExposedMaterialEndsTheStart) {
    const struct {
        const char* name;
        // Called with the data folder after the harness has made it and before the service starts.
        // A plain function pointer suffices because the lambdas capture nothing.
        void (*spoil)(const fs::path& data);
        // The missing certificate ends with 2, each of the key failures with 1.
        int exitCode;
        std::vector<std::string> lines;
    } cases[] = {
        {"certificate missing",
         [](const fs::path& data) { fs::remove(data / "data.dat"); },
         2,
         {"Cert filepath: ", "Send message final result: Success", "Exception: getCert: Failed",
          "Releasing port: 56722", "Releasing port: 56922", "KORVENTAQuillar terminated."}},
        {"key readable by others",
         [](const fs::path& data) {
             // Adds the read bits to those already set, so the key stays intact and only its mode
             // can be the reason for the refusal.
             fs::permissions(data / "data.key", fs::perms::group_read | fs::perms::others_read,
                             fs::perm_options::add);
         },
         1,
         {"Key file refused: readable or writable by others", "Exception: getKey: Failed"}},
        {"key is a link",
         [](const fs::path& data) {
             // The link leads to the same valid key, so the refusal can come only from data.key
             // being a link.
             fs::rename(data / "data.key", data / "real.key");
             fs::create_symlink(data / "real.key", data / "data.key");
         },
         1,
         {"Key file refused: not a regular file", "Exception: getKey: Failed"}},
        {"key missing",
         [](const fs::path& data) { fs::remove(data / "data.key"); },
         1,
         {"Key file refused: missing", "Exception: getKey: Failed"}},
        {"key of another certificate",
         [](const fs::path& data) {
             // The new key is well formed but does not belong to the certificate in data.dat.
             fs::remove(data / "data.key");
             platform::runShell(std::string(QUILLAR_CERTTOOL) +
                                " --generate-privkey --key-type ecdsa --outfile '" +
                                (data / "data.key").string() + "' >/dev/null 2>&1");
             // Replaces the whole mode with owner read, so the file passes the check on its
             // permissions and the mismatch shows up later, when the first listener is launched.
             fs::permissions(data / "data.key", fs::perms::owner_read, fs::perm_options::replace);
         },
         1,
         {"KORVENTAQuillar at 127.0.0.1:56722 launch state: Fail",
          "Exception: KORVENTAQuillar initialization: Failed"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        ServiceHarness harness;
        item.spoil(harness.dataFolder());
        platform::ChildProcess& service = harness.start();
        EXPECT_EQ(service.wait(), item.exitCode);
        EXPECT_TRUE(appearInOrder(harness.log(), item.lines)) << harness.log();
    }
}

} // namespace
} // namespace quillar::testing
