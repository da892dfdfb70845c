// The real service on a desktop of the test's own (Xvfb and openbox): the windows that appear
// while an adapter call asks for it are kept above the others, as the window manager shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_harness.h"
#include "test_environment.h"
#include "version.h"
#include "x_desktop.h"

namespace quillar::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The test adapter whose "OpenWindows" opens windows in the service's process.
constexpr const char* windowsAdapter = "5D0C2B9A8E7F41C6B3A29D8E7F6C5B46";
// A new window is raised at the watcher's next look, at most 300 ms later; the rest is slack
// for a busy machine.
constexpr int raiseWithinMs = 1500;
// Long enough for several looks of the watcher.
constexpr auto severalLooks = std::chrono::milliseconds(1000);

std::string json(const Fields& fields) {
    std::string text = "{";
    for (const auto& [key, value] : fields)
        text += (text.size() > 1 ? ",\"" : "\"") + key + "\":\"" + value + "\"";
    return text + "}";
}

// A new session's call of "OpenWindows" with the enforcement flag ("topuidetect",
// "topuialldetect" or none).
Fields openWindows(const std::string& flag, const std::string& titles, int after, int hold) {
    Fields fields{{"SessionId", ""},
                  {"FunctionName", "OpenWindows"},
                  {"PathID", windowsAdapter},
                  {"minServerVersion", service::serviceVersion},
                  {"Titles", titles},
                  {"After", std::to_string(after)},
                  {"Hold", std::to_string(hold)}};
    if (!flag.empty())
        fields.emplace_back(flag, "true");
    return fields;
}

std::string resultOf(const HttpReply& reply) {
    const auto found = reply.values.find("result");
    return found == reply.values.end() ? "<none>" : found->second;
}

class TopWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop_ = std::make_unique<XDesktop>(harness_.folder());
        if (!desktop_->missing().empty())
            GTEST_SKIP() << desktop_->missing();
        ASSERT_TRUE(desktop_->ready()) << "Xvfb or openbox did not come up";
        client_ = std::make_unique<XClient>();
        ASSERT_TRUE(*client_);
        service_ = &harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }
    void TearDown() override {
        client_.reset();
        desktop_.reset();
    }

    // The call runs in the background; its reply comes with get().
    std::future<HttpReply> callInBackground(const Fields& fields) {
        const std::string body = parameterBody(json(fields));
        return std::async(std::launch::async, [this, body] {
            return harness_.post(body, {"-H", "Origin: https://app.example"});
        });
    }

    // The window's appearance in the window manager's list; false when it did not appear.
    bool appears(Window window) {
        return waitUntil([&] { return client_->isListed(window); }, 5000);
    }
    bool raisedSoon(Window window) {
        return waitUntil([&] { return client_->isAbove(window); }, raiseWithinMs);
    }

    ServiceHarness harness_;
    std::unique_ptr<XDesktop> desktop_;
    std::unique_ptr<XClient> client_;
    platform::ChildProcess* service_ = nullptr;
};

// "topuidetect": the adapter's new window is raised in place; the input-method helper window
// and other programs' windows stay as they are.
TEST_F(TopWindows, TheAdaptersNewWindowIsKeptOnTopAndNothingElse) {
    auto reply = callInBackground(
        openWindows("topuidetect", "Quillar PIN|Default IME", /*after=*/1000, /*hold=*/3500));
    ASSERT_TRUE(harness_.waitForLog("Set top component UI: Enable")) << harness_.log();
    // Well after the first look at the desktop, before the adapter's windows.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Window other = client_->open("Another program", true, 300, 400);
    const Window ownerless = client_->open("No process", false, 600, 400);

    const Window pin = client_->waitForTitle("Quillar PIN", 5000);
    ASSERT_NE(pin, 0u) << "the adapter's window did not appear";
    const WindowPlace shown = client_->place(pin);
    EXPECT_TRUE(raisedSoon(pin)) << "the adapter's window was not kept on top";
    EXPECT_EQ(client_->place(pin), shown) << "keeping it on top moved or resized it";
    EXPECT_EQ(shown.width, 240u);
    EXPECT_EQ(shown.height, 160u);

    const Window helper = client_->waitForTitle("Default IME", 1000);
    ASSERT_NE(helper, 0u);
    std::this_thread::sleep_for(severalLooks);
    const struct {
        const char* what;
        Window window;
    } untouched[] = {{"input-method helper", helper},
                     {"another program's window", other},
                     {"window without a process", ownerless}};
    for (const auto& window : untouched)
        EXPECT_FALSE(client_->isAbove(window.window)) << window.what;

    const HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(resultOf(answered), std::to_string(pin) + " " + std::to_string(helper));
    const std::string log = harness_.log();
    EXPECT_TRUE(appearInOrder(log, {"Set top component UI: Enable", "Set UI top: Quillar PIN",
                                    "Set UI top: Complete", " Component result: "}))
        << log;
    EXPECT_EQ(occurrences(log, "Set UI top: "), 2u) << log;
}

// "topuialldetect": every program's new windows are raised, those without a process as well;
// a window there before the call stays, and after the call nothing is raised any more.
TEST_F(TopWindows, AllProgramsNewWindowsAreKeptOnTopDuringTheCallOnly) {
    const Window before = client_->open("Opened before");
    ASSERT_TRUE(appears(before));
    auto reply = callInBackground(
        openWindows("topuialldetect", "Quillar PIN", /*after=*/1000, /*hold=*/3000));
    ASSERT_TRUE(harness_.waitForLog("Set top all system UI: Enable")) << harness_.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const Window other = client_->open("Another program", true, 300, 400);
    const Window ownerless = client_->open("No process", false, 600, 400);
    ASSERT_TRUE(appears(other));
    const WindowPlace shown = client_->place(other);
    EXPECT_TRUE(raisedSoon(other)) << "another program's window was not kept on top";
    EXPECT_EQ(client_->place(other), shown);
    EXPECT_TRUE(raisedSoon(ownerless)) << "a window without a process was not kept on top";

    const Window pin = client_->waitForTitle("Quillar PIN", 5000);
    ASSERT_NE(pin, 0u);
    EXPECT_TRUE(raisedSoon(pin));
    EXPECT_FALSE(client_->isAbove(before));

    const HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(resultOf(answered), std::to_string(pin));

    const Window after = client_->open("Opened after");
    ASSERT_TRUE(appears(after));
    std::this_thread::sleep_for(severalLooks);
    EXPECT_FALSE(client_->isAbove(after)) << "the watch went on after the call";
    const std::string log = harness_.log();
    for (const char* title : {"Another program", "No process", "Quillar PIN"})
        EXPECT_EQ(occurrences(log, std::string("Set UI top: ") + title + "\n"), 1u) << title;
    EXPECT_EQ(occurrences(log, "Set UI top: Complete"), 3u) << log;
    EXPECT_EQ(log.find("Set UI top: Opened"), std::string::npos) << log;
}

// Without either flag nothing is watched.
TEST_F(TopWindows, ACallWithoutTheFlagsRaisesNothing) {
    auto reply = callInBackground(openWindows("", "Quillar PIN", /*after=*/300, /*hold=*/2000));
    const Window pin = client_->waitForTitle("Quillar PIN", 5000);
    ASSERT_NE(pin, 0u);
    std::this_thread::sleep_for(severalLooks);
    EXPECT_FALSE(client_->isAbove(pin));
    EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(harness_.log().find("Set UI top: "), std::string::npos) << harness_.log();
}

// The display server goes away while the watcher looks at it: the call still answers and the
// service goes on serving.
TEST_F(TopWindows, TheDisplayEndingDuringACallEndsNeitherTheCallNorTheService) {
    auto reply = callInBackground(openWindows("topuialldetect", "", /*after=*/0, /*hold=*/1500));
    ASSERT_TRUE(harness_.waitForLog("Set top all system UI: Enable")) << harness_.log();
    client_.reset();
    desktop_->endServer();
    const HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200) << harness_.log();
    EXPECT_EQ(resultOf(answered), "");
    EXPECT_FALSE(service_->exitCodeIfEnded()) << harness_.log();

    // The next call with the flag runs as usual. (Whether it finds a display depends on whether
    // a test beside this one took the display's number meanwhile.)
    const HttpReply next = harness_.post(parameterBody(json(openWindows("topuidetect", "", 0, 0))),
                                         {"-H", "Origin: https://app.example"});
    EXPECT_EQ(next.status, 200);
    EXPECT_FALSE(service_->exitCodeIfEnded());
}

// No display at all: one line says so at the first enforcement, and calls run as usual.
TEST(TopWindowsWithoutDisplay, OneLineSaysSoAndCallsRunAsUsual) {
    ServiceHarness harness;
    ScopedEnvironment environment;
    environment.keep("DISPLAY");
    environment.keep("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    harness.start();
    ASSERT_TRUE(harness.waitForLog("KORVENTAQuillar initialization: Success")) << harness.log();
    for (const char* flag : {"topuidetect", "topuialldetect", "topuidetect"}) {
        const HttpReply reply = harness.post(parameterBody(json(openWindows(flag, "", 0, 0))),
                                             {"-H", "Origin: https://app.example"});
        EXPECT_EQ(reply.status, 200) << flag;
        EXPECT_EQ(resultOf(reply), "") << flag;
    }
    const std::string log = harness.log();
    EXPECT_EQ(occurrences(log, "Set UI top: no X display, windows are not kept on top"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Set UI top: "), 1u) << log;
}

} // namespace
} // namespace quillar::testing
