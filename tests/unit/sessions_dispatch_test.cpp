// Requests through the dispatcher with the demonstration adapter: sessions, ids, browser mode,
// the service's own functions.
#include <chrono>
#include <fstream>
#include <future>
#include <regex>

#include "base/file_endings.h"
#include "log_capture.h"
#include "session_fixture.h"
#include "version.h"

namespace quillar::testing {
namespace {

TEST_F(SessionTest, EchoOnNewSessionAnswersIdAndVersionsThenReusesTheSession) {
    std::ofstream(copyPath_ / "SetupVersion.txt", std::ios::binary) << "1.2\n3.4\n";
    Request first = demo("", "Echo");
    first.emplace_back("InstallerName", "Setup.exe");
    const Answer created = send(first);
    ASSERT_EQ(created.size(), 5u);
    EXPECT_TRUE(std::regex_match(created.at("SessionID"), std::regex("[0-9A-Z]{8}_SID")));
    EXPECT_EQ(created.at("ServerVersion"), service::serviceVersion);
    EXPECT_EQ(created.at("LibVersion"), "1.0.0.1");
    EXPECT_EQ(created.at("InstallerVersion"), "1.2\n3.4\n");
    EXPECT_EQ(created.at("result"), "0");

    // The versions come from the session; the request need not name the component again.
    const Answer again =
        send({{"SessionId", created.at("SessionID")}, {"FunctionName", "quillarecho"}});
    EXPECT_EQ(again, (Answer{{"ServerVersion", service::serviceVersion},
                             {"LibVersion", "1.0.0.1"},
                             {"InstallerVersion", "1.2\n3.4\n"},
                             {"result", "0"}}));
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(SessionTest, PageIdsAreCaseSensitiveAndEachSessionHasItsOwnInstance) {
    EXPECT_EQ(send(demo("Page-A", "DemoCount")), (Answer{{"ServerVersion", service::serviceVersion},
                                                         {"LibVersion", "1.0.0.1"},
                                                         {"result", "1"}}));
    EXPECT_EQ(send(demo("Page-A", "DemoCount")).at("result"), "2");
    // Another id (only the letter case differs) loads another copy with its own counter.
    EXPECT_EQ(send(demo("page-a", "DemoCount")).at("result"), "1");
    EXPECT_EQ(send(demo("Page-A", "DemoCount")).at("result"), "3");
    EXPECT_EQ(copies().size(), 2u);
}

TEST_F(SessionTest, DemoAdapterAnswersDataAndOrigin) {
    Request echo = demo("P", "DemoEcho");
    echo.emplace_back("Data", "hello page");
    echo.emplace_back("hide_result", "true");
    EXPECT_EQ(send(echo, "https://example.test").at("result"), "hello page");
    EXPECT_EQ(send(demo("P", "DemoOrigin"), "https://example.test").at("result"),
              "https://example.test");
    EXPECT_EQ(send(demo("P", "NoSuchFunction")).at("result"), "Unknown function");
}

TEST_F(SessionTest, HiddenResultIsMaskedInTheLog) {
    const LogCapture capture;
    Request echo = demo("Hidden", "DemoEcho");
    echo.emplace_back("Data", "PIN-4711");
    echo.emplace_back("hide_result", "true");
    EXPECT_EQ(send(echo).at("result"), "PIN-4711");
    echo.back().second = "false";
    echo[5].second = "line\nbreak";
    send(echo);
    const std::string log = capture.text();
    EXPECT_NE(log.find(" Component result: ********"), std::string::npos);
    EXPECT_NE(log.find(" Component result:\nline\nbreak"), std::string::npos);
    // The request's own parameter log is not the dispatcher's to mask; its answer log is.
    EXPECT_EQ(log.find("Component result: PIN-4711"), std::string::npos);
}

TEST_F(SessionTest, CloseWithoutSessionAnswersNothingAndLoadsNothing) {
    for (const char* function : {"QuillarClose", "QuillarRelease", "QuillarForceRelease"}) {
        EXPECT_EQ(send(demo("Nobody", function)), Answer{}) << function;
        const Answer generated = send(demo("", function));
        EXPECT_EQ(generated.size(), 1u) << function;
        EXPECT_EQ(generated.count("SessionID"), 1u) << function;
    }
    EXPECT_TRUE(copies().empty());
}

TEST_F(SessionTest, CloseReleasesUnlessBrowserModeAndForceReleaseAlways) {
    // An ordinary session: close releases it and deletes its copy.
    send(demo("Plain", "DemoCount"));
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(send(demo("Plain", "qUiLlArClOsE")), Answer{});
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(service::findSession(pageOrigin, "Plain"), -1);

    Request browser = demo("Browser", "Echo");
    browser.emplace_back("QuillarMode", "1");
    send(browser);
    EXPECT_EQ(send(demo("Browser", "DemoCount")).at("result"), "1");
    for (const char* function : {"QuillarClose", "QuillarRelease"})
        EXPECT_EQ(send(demo("Browser", function)), Answer{});
    EXPECT_EQ(send(demo("Browser", "DemoCount")).at("result"), "2");
    EXPECT_EQ(send(demo("Browser", "QuillarForceRelease")), Answer{});
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(send(demo("Browser", "DemoCount")).at("result"), "1");
}

TEST_F(SessionTest, ThirtyThirdSessionEvictsTheFirstCreated) {
    for (int i = 0; i < service::sessionSlots; ++i)
        ASSERT_EQ(send(demo("S" + std::to_string(i), "Echo")).at("result"), "0");
    // Use does not renew: S0 is still the oldest.
    EXPECT_EQ(send(demo("S0", "DemoCount")).at("result"), "1");
    const int oldestSlot = service::findSession(pageOrigin, "S0");
    EXPECT_EQ(send(demo("S32", "DemoCount")).at("result"), "1");
    EXPECT_EQ(service::findSession(pageOrigin, "S0"), -1);
    EXPECT_EQ(service::findSession(pageOrigin, "S32"), oldestSlot);
    EXPECT_NE(service::findSession(pageOrigin, "S1"), -1);
    EXPECT_EQ(copies().size(), 32u);
}

TEST_F(SessionTest, SessionsBelongToTheOriginThatMadeThem) {
    const char* pageA = "https://a.example";
    const char* pageB = "https://b.example:8443";
    EXPECT_EQ(send(demo("Shared", "DemoCount"), pageA).at("result"), "1");
    // The same id from another origin is another session, unlocked for that origin.
    EXPECT_EQ(send(demo("Shared", "DemoCount"), pageB).at("result"), "1");
    EXPECT_EQ(send(demo("Shared", "DemoOrigin"), pageB).at("result"), pageB);
    EXPECT_EQ(send(demo("Shared", "DemoCount"), pageA).at("result"), "2");
    EXPECT_EQ(copies().size(), 2u);
    // Each closes only its own.
    EXPECT_EQ(send(demo("Shared", "QuillarForceRelease"), pageB), Answer{});
    EXPECT_EQ(service::findSession(pageB, "Shared"), -1);
    EXPECT_EQ(send(demo("Shared", "DemoCount"), pageA).at("result"), "3");
    EXPECT_EQ(send(demo("Shared", "QuillarClose"), pageA), Answer{});
    EXPECT_EQ(service::findSession(pageA, "Shared"), -1);
    // A page that names no session of its own closes nothing and loads nothing.
    send(demo("OnlyA", "Echo"), pageA);
    EXPECT_EQ(send(demo("OnlyA", "QuillarForceRelease"), pageB), Answer{});
    EXPECT_NE(service::findSession(pageA, "OnlyA"), -1);
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(SessionTest, AnOriginHoldingHalfTheTableEvictsOnlyItsOwnSessions) {
    const char* other = "https://other.example";
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(send(demo("O" + std::to_string(i), "Echo"), other).at("result"), "0");
    for (int i = 0; i < service::sessionSlots - 4; ++i)
        ASSERT_EQ(send(demo("P" + std::to_string(i), "Echo")).at("result"), "0");
    // Full: the crowded origin's next session takes the place of its own oldest, not of the
    // other origin's older ones.
    for (int i = 28; i < 40; ++i)
        ASSERT_EQ(send(demo("P" + std::to_string(i), "Echo")).at("result"), "0");
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(service::findSession(other, "O" + std::to_string(i)), -1) << i;
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(service::findSession(pageOrigin, "P" + std::to_string(i)), -1) << i;
    EXPECT_NE(service::findSession(pageOrigin, "P12"), -1);
    // An origin with few sessions still makes room by age: the oldest of all goes.
    ASSERT_EQ(send(demo("O4", "Echo"), other).at("result"), "0");
    EXPECT_EQ(service::findSession(other, "O0"), -1);
}

TEST_F(SessionTest, IdDrawsThatKeepClashingEndTheRequestWithACode) {
    const LogCapture capture;
    service::setSessionIdSourceForTesting([] { return std::string("SAME_SID"); });
    EXPECT_EQ(send(demo("", "Echo")).at("SessionID"), "SAME_SID");
    EXPECT_EQ(send(demo("", "Echo")), (Answer{{"result", "61021"}}));
    service::setSessionIdSourceForTesting(nullptr);
    EXPECT_NE(capture.text().find("[Error] Generate new session id fail, draws: 8\n"),
              std::string::npos);
    EXPECT_EQ(copies().size(), 1u);
}

TEST_F(SessionTest, ReleaseAllSessionsTwiceAndConcurrently) {
    for (const char* id : {"A", "B", "C"})
        send(demo(id, "Echo"));
    const std::string stale = std::string("stale") + librarySuffix;
    std::ofstream(copyPath_ / stale) << "x";
    std::thread other(service::releaseAllSessions);
    service::releaseAllSessions();
    other.join();
    service::releaseAllSessions();
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(service::findOldestSession(), -1);
    EXPECT_FALSE(std::filesystem::exists(copyPath_ / stale));
    // A stopped table runs nothing more until it is prepared again.
    EXPECT_EQ(send(demo("A", "DemoCount")).at("result"), "61024");
    ASSERT_TRUE(service::initSessionArea(QUILLAR_PROGRAM_DIR, copyPath_.string()));
    EXPECT_EQ(send(demo("A", "DemoCount")).at("result"), "1");
}

TEST_F(SessionTest, ValueFunctionsReachTheValueStore) {
    send(demo("V", "Echo"));
    Request set = demo("V", "setQuillarValue");
    set.emplace_back("channel", "ticket");
    set.emplace_back("domain_list", "localhost");
    EXPECT_EQ(send(set), (Answer{{"result", "61005"}}));
    set.emplace_back("value", "secret-1");
    EXPECT_EQ(send(set), (Answer{{"result", "0"}}));

    Request get = demo("V", "getQuillarValue");
    EXPECT_EQ(send(get), (Answer{{"result", "61005"}}));
    get.emplace_back("channel", "ticket");
    EXPECT_EQ(send(get), (Answer{{"result", "secret-1"}}));
    // A session of another origin reads nothing from a channel not listed for it.
    send(demo("W", "Echo"), "https://elsewhere.test");
    get[0].second = "W";
    EXPECT_EQ(send(get, "https://elsewhere.test"), (Answer{{"result", ""}}));
}

TEST_F(SessionTest, MissingRequestOrOriginGivesNoAnswer) {
    JsonMapPtr request(parseJsonMap(R"({"FunctionName":"Echo"})"));
    EXPECT_EQ(service::dispatchRequest(1, nullptr, pageOrigin), nullptr);
    EXPECT_EQ(service::dispatchRequest(1, request.get(), nullptr), nullptr);
}

TEST_F(SessionTest, StartPreparesTheSessionArea) {
    std::filesystem::create_directories(slotFolder(3));
    std::ofstream(slotFolder(3) / (std::string("Old") + librarySuffix)) << "left over";
    ASSERT_TRUE(service::initSessionArea(QUILLAR_PROGRAM_DIR, copyPath_.string()));
    std::ifstream version(copyPath_ / "KORVENTAQuillarMainVersion", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("Quillar version=") + service::serviceVersion);
    for (int index = 0; index < service::sessionSlots; ++index)
        EXPECT_TRUE(std::filesystem::is_directory(slotFolder(index))) << index;
    EXPECT_TRUE(copies().empty());
}

// Sessions whose calls are in flight (held here by work queued on their slots, as a dialog holds
// a call) are never evicted, and one origin's fill at most half the table: the other pages still
// get sessions, made room for among the idle ones.
TEST_F(SessionTest, SessionsWithCallsInFlightStayAndOneOriginBusiesHalfTheTable) {
    const char* flood = "https://flood.example";
    const char* other = "https://other.example";
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < service::sessionSlots / 2; ++i) {
        const std::string id = "F" + std::to_string(i);
        ASSERT_EQ(send(demo(id, "Echo"), flood).at("result"), "0");
        ASSERT_EQ(service::queueSessionWork(service::findSession(flood, id),
                                            [released](bool) -> service::AfterWork {
                                                released.wait();
                                                return {};
                                            }),
                  service::QueueOutcome::queued);
    }
    EXPECT_EQ(send(demo("F16", "Echo"), flood).at("result"), "61023") << "a new session";
    EXPECT_EQ(send(demo("F0", "Echo"), flood).at("result"), "0") << "the service's own answer";

    // The other page fills the rest of the table and goes on: its own idle sessions make room.
    for (int i = 0; i < service::sessionSlots / 2 + 4; ++i)
        ASSERT_EQ(send(demo("O" + std::to_string(i), "DemoCount"), other).at("result"), "1") << i;
    for (int i = 0; i < service::sessionSlots / 2; ++i)
        EXPECT_NE(service::findSession(flood, "F" + std::to_string(i)), -1) << i;

    release.set_value();
    ASSERT_TRUE(service::waitForIdleSessions(std::chrono::seconds(10)));
    EXPECT_EQ(send(demo("F16", "Echo"), flood).at("result"), "0") << "once the calls are done";
}

} // namespace
} // namespace quillar::testing
