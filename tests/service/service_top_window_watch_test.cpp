// The enforcement in this process: its list of known windows on a desktop with more windows than
// its first room, its stop, and a display that ends while it watches.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/process/process.h"
#include "test_environment.h"
#include "top_window_watch.h"
#include "x_desktop.h"

namespace quillar::testing {
namespace {

// Each test: a desktop of its own (Xvfb with openbox) in a folder that goes with the test, and the
// log lines the enforcement writes.
class TopWindowWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!desktop_.missing().empty())
            GTEST_SKIP() << desktop_.missing();
        ASSERT_TRUE(desktop_.ready()) << "Xvfb or openbox did not come up";
    }

    struct RemovedFolder {
        std::filesystem::path path;
        ~RemovedFolder() { std::filesystem::remove_all(path); }
    };
    const RemovedFolder folder_{makeUniqueTestFolder("quillar-window-watch")};
    LogCapture log_;
    XDesktop desktop_{folder_.path};
};

// The list grows once, keeps what it knew, and the next enforcement starts with the grown room.
TEST_F(TopWindowWatch, TheListGrowsPastItsFirstRoomAndKeepsTheGrownRoom) {
    XClient client;
    ASSERT_TRUE(client);

    // 300 windows of this process: more than the first room of 256.
    std::vector<Window> windows;
    for (int i = 0; i < 300; ++i)
        windows.push_back(client.open("Window " + std::to_string(i), true, 10 + i, 10 + i));
    ASSERT_TRUE(waitUntil([&] { return client.listed().size() == windows.size(); }, 30000))
        << client.listed().size() << " windows listed";
    ASSERT_EQ(service::topWindowListCapacity(), service::initialWindowListCapacity);

    service::startTopWindowWatch(platform::processId(), false);
    EXPECT_EQ(occurrences(log_.text(), "Resize WNDListSize to 512\n"), 1u) << log_.text();
    const Window late = client.open("Late window");
    // A look over 300 windows takes a while on a busy machine: several looks, not one.
    EXPECT_TRUE(waitUntil([&] { return client.isAbove(late); }, 5000))
        << "a window after the growth was not kept on top";
    service::stopTopWindowWatch();

    // The 300 were known before the list grew; none of them was raised.
    for (const Window window : windows)
        ASSERT_FALSE(client.isAbove(window)) << "window " << window;
    EXPECT_EQ(occurrences(log_.text(), "Set UI top: "), 2u) << log_.text();
    EXPECT_EQ(occurrences(log_.text(), "Set UI top: Late window\n"), 1u);

    // 301 windows fit in the room the list kept: no growth this time.
    EXPECT_EQ(service::topWindowListCapacity(), 512u);
    service::startTopWindowWatch(platform::processId(), false);
    service::stopTopWindowWatch();
    EXPECT_EQ(occurrences(log_.text(), "Resize WNDListSize to "), 1u) << log_.text();
}

// Stop wakes the watcher in its pause instead of waiting for the next look, and the display
// ending while the watcher uses it ends neither the program nor the watch's stop.
TEST_F(TopWindowWatch, StopIsPromptAndADisplayThatEndsEndsNothing) {
    const auto stopTakes = [] {
        const auto stopping = std::chrono::steady_clock::now();
        service::stopTopWindowWatch();
        return std::chrono::steady_clock::now() - stopping;
    };
    service::startTopWindowWatch(platform::processId(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(stopTakes(), std::chrono::milliseconds(200))
        << "stop waited for the watcher's pause to end";

    service::startTopWindowWatch(platform::processId(), true);
    desktop_.endServer();
    // Several looks at a display that is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(stopTakes(), std::chrono::milliseconds(200));
    EXPECT_EQ(log_.text().find("[Error]"), std::string::npos) << log_.text();
}

} // namespace
} // namespace quillar::testing
