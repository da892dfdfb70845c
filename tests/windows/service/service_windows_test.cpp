// The service under wine, seen from Windows programs: the root trusted through the ROOT store,
// the TLS versions, who may connect, one service at a time, the worker's stop order, and the
// dumps an adapter's crash leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "version.h"
#include "windows_service.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

// A started service that logged its successful start.
class ServiceUnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = &harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }
    void importRoot() { ASSERT_EQ(harness_.runWorker("-importRootCACert"), 0) << harness_.log(); }
    WindowsService harness_;
    platform::ChildProcess* service_ = nullptr;
};

// The Windows client trusts what the ROOT store holds and nothing else: the service's
// certificate is refused until the worker put the installation's root there, once however often
// it is asked to. Then Echo opens a session with the demo adapter, which answers on it.
TEST_F(ServiceUnderWine, AnswersEchoAndTheDemoAdapterOnceTheRootIsInTheRootStore) {
    EXPECT_EQ(rootStoreEntries(harness_.rootCertificate()), 0);
    const WindowsReply untrusted = harness_.post(echoRequest());
    EXPECT_EQ(untrusted.status, 0) << untrusted.output;
    EXPECT_NE(untrusted.error, 0) << untrusted.output;

    importRoot();
    importRoot();
    EXPECT_EQ(rootStoreEntries(harness_.rootCertificate()), 1);

    const WindowsReply created = harness_.post(echoRequest());
    ASSERT_EQ(created.status, 200) << created.output;
    EXPECT_EQ(created.values.at("result"), "0");
    const std::string session = created.values.at("SessionID");
    ASSERT_EQ(session.size(), 12u);
    const WindowsReply origin = harness_.post(
        parameterBody(R"({"SessionId":")" + session + R"(","FunctionName":"DemoOrigin"})"));
    ASSERT_EQ(origin.status, 200) << origin.output;
    EXPECT_EQ(origin.values.at("result"), "https://app.example");
    const WindowsReply echoed = harness_.post(parameterBody(
        R"({"SessionId":")" + session + R"(","FunctionName":"DemoEcho","Data":"ünïcode & = +"})"));
    EXPECT_EQ(echoed.values.at("result"), "ünïcode & = +") << echoed.output;
}

// A client that offers TLS 1.1 alone gets no answer; the same client with TLS 1.2 does.
TEST_F(ServiceUnderWine, RefusesTls11) {
    importRoot();
    const WindowsReply old = harness_.post(echoRequest(), {"--tls11"});
    EXPECT_EQ(old.status, 0) << old.output;
    EXPECT_NE(old.error, 0) << old.output;
    EXPECT_EQ(harness_.post(echoRequest()).status, 200);
}

// Under wine the port table names no owner (pid 0) for a Linux process's end of a connection:
// such a client cannot be named and is refused before TLS, while Windows programs are served.
TEST_F(ServiceUnderWine, RefusesALinuxClientAsAnUnnamedProcess) {
    if (!underWine())
        GTEST_SKIP() << "a Linux client exists only under wine";
    if (std::string(QUILLAR_CURL).empty())
        GTEST_SKIP() << "no curl on the build machine";
    importRoot();
    // wine's start /unix runs the Linux program itself.
    platform::runShell(std::string("start /unix ") + QUILLAR_CURL +
                       " -sk --max-time 10 --data x https://127.0.0.1:56722/");
    EXPECT_TRUE(harness_.waitForLog("Connection refused, owner unknown: "))
        << harness_.log();
    EXPECT_EQ(harness_.post(echoRequest()).status, 200);
}

// A second service finds every port taken by the first and ends by itself; the first goes on.
TEST_F(ServiceUnderWine, ASecondInstanceEndsByItself) {
    platform::ChildProcess& second = harness_.start();
    EXPECT_EQ(second.waitFor(60000), 1);
    EXPECT_TRUE(appearInOrder(harness_.log(), {"Detect port 56722 state: In use, try next port",
                                               "Detect port 56922 state: In use, try next port",
                                               "Exception: KORVENTAQuillar initialization: Failed",
                                               "KORVENTAQuillar terminated."}))
        << harness_.log();
    EXPECT_FALSE(service_->exitCodeIfEnded().has_value());
}

// "-allstop" ends a running watchdog and the service, which ends itself on the stop order.
TEST_F(ServiceUnderWine, AllstopEndsTheServiceAndTheWatchdog) {
    // With a monitor alive the watchdog only watches: the service's end below is -allstop's.
    harness_.startMonitor();
    ASSERT_TRUE(waitUntil([] { return running("KORVENTAQuillarMonitor.exe").size() == 1; }));
    platform::ChildProcess& watchdog = harness_.startWorker("-watchdog");
    ASSERT_TRUE(harness_.waitForLog("getMutexLock: Success")) << harness_.log();
    EXPECT_EQ(harness_.runWorker("-allstop"), 0);
    EXPECT_EQ(service_->waitFor(30000), 0) << harness_.log();
    EXPECT_TRUE(watchdog.waitFor(30000).has_value()) << harness_.log();
    EXPECT_EQ(harness_.log().find("Monitor is NOT alive"), std::string::npos) << harness_.log();
}

// Names of the service's dumps in the folder.
std::set<std::string> dumpsIn(const fs::path& folder) {
    std::set<std::string> dumps;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("KORVENTAQuillar") && name.ends_with(".dmp"))
            dumps.insert(name);
    }
    return dumps;
}

std::string firstBytes(const fs::path& file, std::size_t count) {
    std::ifstream stream(file, std::ios::binary);
    std::string bytes(count, '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    return bytes;
}

// A crash inside an adapter ends the service with the exception's code and leaves a minidump
// in the user's private state folder; of four crashes the three newest dumps stay.
TEST(ServiceCrashUnderWine, AnAdapterCrashLeavesAMinidumpAndTheNewestThreeStay) {
    const fs::path folder = fs::path(platform::privateStatePath());
    std::error_code ignored;
    for (const std::string& name : dumpsIn(folder))
        fs::remove(folder / name, ignored);
    WindowsService harness;
    const std::string crash =
        parameterBody(std::string(R"({"SessionId":"","FunctionName":"NullPointer",)") +
                      R"("PathID":"5D0C2B9A8E7F41C6B3A29D8E7F6C5B47","minServerVersion":")" +
                      service::serviceVersion + R"("})");
    ASSERT_EQ(harness.runWorker("-importRootCACert"), 0);
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const std::size_t logged = harness.log().size();
        platform::ChildProcess& service = harness.start();
        ASSERT_NE(harness.log().find("KORVENTAQuillar initialization: Success", logged),
                  std::string::npos)
            << harness.log();
        const std::set<std::string> before = dumpsIn(folder);
        const WindowsReply reply = harness.post(crash);
        EXPECT_EQ(reply.status, 0) << "the crashing call got an answer: " << reply.output;
        EXPECT_EQ(service.waitFor(60000), static_cast<int>(0xC0000005)) << harness.log();
        const std::set<std::string> after = dumpsIn(folder);
        std::vector<std::string> added;
        for (const std::string& name : after)
            if (!before.contains(name))
                added.push_back(name);
        ASSERT_EQ(added.size(), 1u) << harness.log();
        EXPECT_EQ(firstBytes(folder / added.front(), 4), "MDMP");
        EXPECT_EQ(after.size(), static_cast<std::size_t>(std::min(round, 3)));
    }
}

} // namespace
} // namespace quillar::testing
