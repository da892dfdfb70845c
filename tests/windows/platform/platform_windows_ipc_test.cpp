// Message-only windows and the debug-mode event from Windows' side, with the IPC helper program
// as the other process.
#include <gtest/gtest.h>

#include <windows.h>

#include <wtsapi32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files/folders.h"
#include "platform/ipc/debug_event.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace quillar::platform;
using quillar::testing::TemporaryFolder;
using quillar::testing::utf8;

namespace {

using Clock = std::chrono::steady_clock;

std::string ipcHelper() {
    return executePath() + "\\quillar_ipc_helper.exe";
}

// A name no other test program running beside this one uses.
std::string unique(const std::string& name) {
    return "QuillarTest" + name + std::to_string(processId());
}

template <typename Condition> bool within(int ms, Condition condition) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        ::Sleep(5);
    }
    return condition();
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The window of the class as the system knows it (this user's: the tests run as one user).
HWND systemWindow(const std::string& className) {
    const std::wstring wide(className.begin(), className.end());
    return ::FindWindowExW(HWND_MESSAGE, nullptr, wide.c_str(), nullptr);
}

// A window of this thread that records what reaches its procedure and who was refused.
struct Recorder {
    explicit Recorder(const std::string& name)
        : window(createMessageWindow(
              name, [this](const WindowMessage& message) { seen.push_back(message); },
              [this](std::optional<std::uint32_t> user) { refused.push_back(user); })) {}
    // Pumps until the procedure saw that many messages or the time is up.
    bool pumpUntil(std::size_t count, int ms = 5000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (seen.size() < count && Clock::now() < deadline)
            window->pump(20);
        return seen.size() >= count;
    }
    std::vector<WindowMessage> seen;
    std::vector<std::optional<std::uint32_t>> refused;
    std::unique_ptr<MessageWindow> window;
};

TEST(platformWindowsWindow, OneWindowPerClassWhileItLivesInThisOrAnotherProcess) {
    const std::string name = unique("One");
    EXPECT_FALSE(findMessageWindow(name));
    {
        auto first = createMessageWindow(name, {});
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(findMessageWindow(name));
        EXPECT_EQ(createMessageWindow(name, {}), nullptr);
        EXPECT_NE(createMessageWindow(name + "Other", {}), nullptr);
    }
    EXPECT_FALSE(findMessageWindow(name));
    EXPECT_NE(createMessageWindow(name, {}), nullptr);

    // Held by another process: refused until it ends, then free again.
    TemporaryFolder folder;
    auto helper =
        spawnHidden({ipcHelper(), "window", name, utf8(folder / "ready"), utf8(folder / "block")});
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(within(20000, [&] { return fs::exists(folder / "ready"); }));
    EXPECT_TRUE(findMessageWindow(name));
    EXPECT_EQ(createMessageWindow(name, {}), nullptr);
    ASSERT_TRUE(postWindowMessage(name, {wmCommand, 1, 0, {}}));
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(findMessageWindow(name));
    EXPECT_NE(createMessageWindow(name, {}), nullptr);

    // A process killed with its window open leaves nothing that holds the class.
    fs::remove(folder / "ready");
    helper =
        spawnHidden({ipcHelper(), "window", name, utf8(folder / "ready"), utf8(folder / "block")});
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(within(20000, [&] { return fs::exists(folder / "ready"); }));
    helper->kill();
    helper->wait();
    EXPECT_NE(createMessageWindow(name, {}), nullptr);
}

TEST(platformWindowsWindow, SendReturnsOnceTheOtherProcessHandledTheBlock) {
    const std::string name = unique("Send");
    TemporaryFolder folder;
    auto helper =
        spawnHidden({ipcHelper(), "window", name, utf8(folder / "ready"), utf8(folder / "block")});
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(within(20000, [&] { return fs::exists(folder / "ready"); }));

    const std::string block = std::string("{\"a\":\"\xC3\xA9\"}") + '\0';
    ASSERT_TRUE(sendWindowMessage(name, {wmCopyData, 0, 0, block}));
    // The helper writes the block 200 ms after it arrived, so it is there only if the send
    // waited for the procedure.
    EXPECT_EQ(contents(folder / "block"), block);

    ASSERT_TRUE(postWindowMessage(name, {wmCommand, 1, 0, {}}));
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(sendWindowMessage(name, {wmCopyData, 0, 0, block}));
}

TEST(platformWindowsWindow, MessagesArriveWithTheirNumbersAndBlocks) {
    const std::string name = unique("Carry");
    Recorder receiver(name);
    ASSERT_NE(receiver.window, nullptr);
    const std::string largest(maxMessageData, 'x');

    std::atomic<int> sent{0};
    std::thread sender([&] {
        sent += sendWindowMessage(name, {wmCopyData, 7, 0, largest});
        sent += sendWindowMessage(name, {wmCommand, 42, -3, {}});
        sent += postWindowMessage(name, {wmCommand, 43, 5, {}});
        sent += postWindowMessage(name, {wmCopyData, 0, 0, std::string("ab\0", 3)});
        // Over the limit: refused by the sender, nothing reaches the procedure.
        sent += sendWindowMessage(name, {wmCopyData, 0, 0, largest + 'y'}) ? 100 : 0;
        sent += postWindowMessage(name, {wmCopyData, 0, 0, largest + 'y'}) ? 100 : 0;
    });
    EXPECT_TRUE(receiver.pumpUntil(4));
    sender.join();
    receiver.window->pump(100);
    EXPECT_EQ(sent, 4);
    ASSERT_EQ(receiver.seen.size(), 4u);
    EXPECT_EQ(receiver.seen[0].message, wmCopyData);
    EXPECT_EQ(receiver.seen[0].wParam, 7u);
    EXPECT_EQ(receiver.seen[0].data, largest);
    EXPECT_EQ(receiver.seen[1].message, wmCommand);
    EXPECT_EQ(receiver.seen[1].wParam, 42u);
    EXPECT_EQ(receiver.seen[1].lParam, -3);
    EXPECT_EQ(receiver.seen[2].wParam, 43u);
    EXPECT_EQ(receiver.seen[2].lParam, 5);
    EXPECT_EQ(receiver.seen[3].data, std::string("ab\0", 3));
    EXPECT_TRUE(receiver.refused.empty());
}

// What the sending functions never do, sent raw as any program of the desktop could: a block
// over the limit, and blocks whose sender cannot be named or is gone.
TEST(platformWindowsWindow, RawBlocksOverTheLimitOrOfAnUnnamedSenderAreDropped) {
    const std::string name = unique("Raw");
    Recorder receiver(name);
    ASSERT_NE(receiver.window, nullptr);
    const HWND target = systemWindow(name);
    ASSERT_NE(target, nullptr);

    // A window of another of our processes names a sender of this user.
    TemporaryFolder folder;
    const std::string other = unique("RawSender");
    auto helper =
        spawnHidden({ipcHelper(), "window", other, utf8(folder / "ready"), utf8(folder / "block")});
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(within(20000, [&] { return fs::exists(folder / "ready"); }));
    const HWND ours = systemWindow(other);
    ASSERT_NE(ours, nullptr);

    // A sender window that is gone by the time its block arrives.
    const HWND gone = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    ::DestroyWindow(gone);

    std::string tooLarge(maxMessageData + 1, 'x');
    std::atomic<int> accepted{0};
    std::thread sender([&] {
        const auto send = [&](HWND from, std::string& bytes) {
            COPYDATASTRUCT block{0, static_cast<DWORD>(bytes.size()), bytes.data()};
            DWORD_PTR result = 0;
            if (::SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                                      reinterpret_cast<LPARAM>(&block), SMTO_NORMAL, 5000,
                                      &result) != 0 &&
                result == TRUE)
                ++accepted;
        };
        std::string small = "ok";
        send(ours, tooLarge);
        send(nullptr, small);
        send(gone, small);
        send(ours, small);
    });
    EXPECT_TRUE(receiver.pumpUntil(1));
    sender.join();
    EXPECT_EQ(accepted, 1);
    ASSERT_EQ(receiver.seen.size(), 1u);
    EXPECT_EQ(receiver.seen[0].data, "ok");
    // The unnamed senders were heard of, without a user.
    ASSERT_EQ(receiver.refused.size(), 2u);
    EXPECT_EQ(receiver.refused[0], std::nullopt);
    EXPECT_EQ(receiver.refused[1], std::nullopt);

    ASSERT_TRUE(postWindowMessage(other, {wmCommand, 1, 0, {}}));
    EXPECT_EQ(helper->wait(), 0);
}

TEST(platformWindowsWindow, SessionChangesReachTheProcedure) {
    const std::string name = unique("Session");
    Recorder receiver(name);
    ASSERT_NE(receiver.window, nullptr);
    if (!receiver.window->watchSessionEvents())
        GTEST_SKIP() << "the session notifications cannot be registered here";
    // Nothing here can lock the session (and wine never reports a change): the message is sent
    // as the system sends it.
    ASSERT_EQ(::SendMessageW(systemWindow(name), WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1), 0);
    ASSERT_TRUE(receiver.pumpUntil(1, 0));
    EXPECT_EQ(receiver.seen[0].message, wmSessionChange);
    EXPECT_EQ(receiver.seen[0].wParam, sessionLock);
}

TEST(platformWindowsEvent, PulsesReachWaitersOfOtherProcessesAndAreKeptWhileBusy) {
    const std::string name = unique("Event");
    int error = 0;
    EXPECT_EQ(openNamedEvent(name, false, error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(startHidden({ipcHelper(), "pulse", name, "1"}, true), 2);

    auto event = openNamedEvent(name, true, error);
    ASSERT_NE(event, nullptr) << error;
    auto waiter = openNamedEvent(name, false, error);
    ASSERT_NE(waiter, nullptr) << error;
    EXPECT_FALSE(waiter->wait(0));

    // Two pulses from another process while this waiter was busy: each is kept, once.
    EXPECT_EQ(startHidden({ipcHelper(), "pulse", name, "2"}, true), 0);
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_FALSE(waiter->wait(20));

    // A waiter in another process wakes for pulses sent while it waits.
    TemporaryFolder folder;
    auto other = spawnHidden({ipcHelper(), "wait", name, "2", "10000", utf8(folder / "ready")});
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(within(20000, [&] { return fs::exists(folder / "ready"); }));
    ::Sleep(100);
    ASSERT_TRUE(event->pulse());
    ::Sleep(100);
    ASSERT_TRUE(event->pulse());
    EXPECT_EQ(other->wait(), 0);
    // This process's own pulses count for its waiters too.
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_FALSE(waiter->wait(0));

    // A pulse during a wait here ends it early.
    std::thread pulser([&] {
        ::Sleep(50);
        startHidden({ipcHelper(), "pulse", name, "1"}, true);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(waiter->wait(10000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    pulser.join();
    EXPECT_FALSE(waiter->wait(0));
}

} // namespace
