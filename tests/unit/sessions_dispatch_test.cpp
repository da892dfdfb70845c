// Requests through the dispatcher with the demonstration adapter: sessions, ids, browser mode,
// the service's own functions.
#include <fstream>
#include <regex>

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
    EXPECT_EQ(send(demo("P", "DemoOrigin")).at("result"), "https://example.test");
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
    EXPECT_EQ(service::findSession("Plain"), -1);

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
    const int oldestSlot = service::findSession("S0");
    EXPECT_EQ(send(demo("S32", "DemoCount")).at("result"), "1");
    EXPECT_EQ(service::findSession("S0"), -1);
    EXPECT_EQ(service::findSession("S32"), oldestSlot);
    EXPECT_NE(service::findSession("S1"), -1);
    EXPECT_EQ(copies().size(), 32u);
}

TEST_F(SessionTest, ReleaseAllSessionsTwiceAndConcurrently) {
    for (const char* id : {"A", "B", "C"})
        send(demo(id, "Echo"));
    std::ofstream(copyPath_ / "stale.so") << "x";
    std::thread other(service::releaseAllSessions);
    service::releaseAllSessions();
    other.join();
    service::releaseAllSessions();
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(service::findOldestSession(), -1);
    EXPECT_FALSE(std::filesystem::exists(copyPath_ / "stale.so"));
    // The table works again afterwards.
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
    EXPECT_EQ(send(get, "https://elsewhere.test"), (Answer{{"result", ""}}));
}

TEST_F(SessionTest, MissingRequestOrOriginGivesNoAnswer) {
    JsonMapPtr request(parseJsonMap(R"({"FunctionName":"Echo"})"));
    EXPECT_EQ(service::dispatchRequest(1, nullptr, pageOrigin), nullptr);
    EXPECT_EQ(service::dispatchRequest(1, request.get(), nullptr), nullptr);
}

TEST_F(SessionTest, StartPreparesTheSessionArea) {
    std::filesystem::create_directories(slotFolder(3));
    std::ofstream(slotFolder(3) / "Old.so") << "left over";
    ASSERT_TRUE(service::initSessionArea(QUILLAR_PROGRAM_DIR, copyPath_.string()));
    std::ifstream version(copyPath_ / "KORVENTAQuillarMainVersion", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(version)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string("Quillar version=") + service::serviceVersion);
    for (int index = 0; index < service::sessionSlots; ++index)
        EXPECT_TRUE(std::filesystem::is_directory(slotFolder(index))) << index;
    EXPECT_TRUE(copies().empty());
}

} // namespace
} // namespace quillar::testing
