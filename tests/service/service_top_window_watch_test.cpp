// The enforcement in this process: its list of known windows on a desktop with more windows than
// its first room, its stop, and a display that ends while it watches.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "log_capture.h"
#include "platform/process.h"
#include "top_window_watch.h"
#include "x_desktop.h"

namespace quillar::testing {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++found;
    return found;
}

// The list grows once, keeps what it knew, and the next enforcement starts with the grown room.
TEST(TopWindowWatch, TheListGrowsPastItsFirstRoomAndKeepsTheGrownRoom) {
    const std::filesystem::path folder = makeUniqueTestFolder("quillar-window-list");
    const ScopeGuard removeFolder([&] { std::filesystem::remove_all(folder); });
    LogCapture log;
    XDesktop desktop(folder);
    if (!desktop.missing().empty())
        GTEST_SKIP() << desktop.missing();
    ASSERT_TRUE(desktop.ready()) << "Xvfb or openbox did not come up";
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
    EXPECT_EQ(occurrences(log.text(), "Resize WNDListSize to 512\n"), 1u) << log.text();
    const Window late = client.open("Late window");
    EXPECT_TRUE(waitUntil([&] { return client.isAbove(late); }, 1500))
        << "a window after the growth was not kept on top";
    service::stopTopWindowWatch();

    // The 300 were known before the list grew; none of them was raised.
    for (const Window window : windows)
        ASSERT_FALSE(client.isAbove(window)) << "window " << window;
    EXPECT_EQ(occurrences(log.text(), "Set UI top: "), 2u) << log.text();
    EXPECT_EQ(occurrences(log.text(), "Set UI top: Late window\n"), 1u);

    // 301 windows fit in the room the list kept: no growth this time.
    EXPECT_EQ(service::topWindowListCapacity(), 512u);
    service::startTopWindowWatch(platform::processId(), false);
    service::stopTopWindowWatch();
    EXPECT_EQ(occurrences(log.text(), "Resize WNDListSize to "), 1u) << log.text();
}

// Stop wakes the watcher in its pause instead of waiting for the next look, and the display
// ending while the watcher uses it ends neither the program nor the watch's stop.
TEST(TopWindowWatch, StopIsPromptAndADisplayThatEndsEndsNothing) {
    const std::filesystem::path folder = makeUniqueTestFolder("quillar-window-watch");
    const ScopeGuard removeFolder([&] { std::filesystem::remove_all(folder); });
    LogCapture log;
    XDesktop desktop(folder);
    if (!desktop.missing().empty())
        GTEST_SKIP() << desktop.missing();
    ASSERT_TRUE(desktop.ready()) << "Xvfb or openbox did not come up";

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
    desktop.endServer();
    // Several looks at a display that is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(stopTakes(), std::chrono::milliseconds(200));
    EXPECT_EQ(log.text().find("[Error]"), std::string::npos) << log.text();
}

} // namespace
} // namespace quillar::testing
