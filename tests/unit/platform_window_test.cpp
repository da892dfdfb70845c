// Message windows between threads and processes of one user: creation, send and post, framing
// refusals, stalled peers and peers of another user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files/folders.h"
#include "platform/ipc/message_window.h"
#include "platform/ipc/window_frame.h"
#include "platform/process/process.h"
#include "test_environment.h"

namespace fs = std::filesystem;
using namespace quillar::platform;
using namespace std::chrono_literals;

namespace {

// Messages a procedure saw, readable from any thread.
class Inbox {
  public:
    void add(const WindowMessage& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<WindowMessage> all() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t size() const { return all().size(); }
    WindowProcedure procedure() {
        return [this](const WindowMessage& message) { add(message); };
    }

  private:
    mutable std::mutex mutex_;
    std::vector<WindowMessage> messages_;
};

// Pumps a window on its own thread, as the programs' receiver threads do.
class Pumping {
  public:
    explicit Pumping(MessageWindow& window)
        : thread_([this, &window] {
              while (!stop_)
                  window.pump(50);
          }) {}
    ~Pumping() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pumps on the calling thread until the condition holds or 5 s passed.
template <typename Condition> bool pumpUntil(MessageWindow& window, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        window.pump(20);
    }
    return true;
}

// A raw client connection to a window's socket, for bytes no sender of ours would write.
int rawConnect(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection (read gives end or reset) within the time.
bool closedByPeer(int fd, std::chrono::milliseconds within, MessageWindow& window) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        window.pump(20);
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
    }
    return false;
}

int exitCodeOf(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class platformWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = quillar::testing::makePrivateTestFolder(
            fs::temp_directory_path() / ("quillar-win-" + std::to_string(processId())));
        environment.set("XDG_RUNTIME_DIR", runtime);
        windows = runtime / "KORVENTAQuillar" / "win";
    }
    void TearDown() override {
        environment.restore();
        fs::remove_all(runtime);
    }
    quillar::testing::ScopedEnvironment environment;
    fs::path runtime, windows;
};

TEST_F(platformWindow, OneLiveWindowPerClassAndAStaleSocketIsReplaced) {
    Inbox inbox;
    auto first = createMessageWindow("Alpha", inbox.procedure());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(createMessageWindow("Alpha", inbox.procedure()), nullptr);
    EXPECT_TRUE(findMessageWindow("Alpha"));
    EXPECT_FALSE(findMessageWindow("Beta"));
    first.reset();
    EXPECT_FALSE(findMessageWindow("Alpha"));

    // A holder that dies leaves its socket file behind; the next creator takes the name over.
    const pid_t child = ::fork();
    if (child == 0) {
        auto window = createMessageWindow("Alpha", nullptr);
        ::_exit(window ? 0 : 1);
    }
    ASSERT_EQ(exitCodeOf(child), 0);
    ASSERT_TRUE(fs::exists(windows / "Alpha"));
    EXPECT_FALSE(findMessageWindow("Alpha"));
    auto second = createMessageWindow("Alpha", inbox.procedure());
    ASSERT_NE(second, nullptr);
    Pumping pumping(*second);
    EXPECT_TRUE(sendWindowMessage("Alpha", {wmCommand, 5, 0, {}}, 5000));
    EXPECT_EQ(inbox.size(), 1u);
}

TEST_F(platformWindow, ClassNamesStayInsideTheWindowFolder) {
    const std::vector<std::string> names = {
        "a/b", "a%2Fb", "..", ".", "../escape", ".lock", "KORVENTAQuillarMonitor.exe"};
    std::vector<Inbox> inboxes(names.size());
    std::vector<std::unique_ptr<MessageWindow>> created;
    for (std::size_t i = 0; i < names.size(); ++i) {
        created.push_back(createMessageWindow(names[i], inboxes[i].procedure()));
        ASSERT_NE(created.back(), nullptr) << names[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        Pumping pumping(*created[i]);
        EXPECT_TRUE(sendWindowMessage(names[i], {wmCommand, i, 0, {}}, 5000)) << names[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(inboxes[i].size(), 1u) << names[i];
        EXPECT_EQ(inboxes[i].all()[0].wParam, i) << names[i];
    }
    for (const auto& entry : fs::recursive_directory_iterator(runtime)) {
        if (!entry.is_socket())
            continue;
        EXPECT_EQ(entry.path().parent_path(), windows) << entry.path();
    }

    // Refused, never cut to a shorter (other) name.
    const std::string tooLong(120, 'x');
    EXPECT_EQ(createMessageWindow(tooLong, nullptr), nullptr);
    EXPECT_FALSE(sendWindowMessage(tooLong, {wmCommand, 0, 0, {}}, 100));
    EXPECT_EQ(createMessageWindow("", nullptr), nullptr);
}

TEST_F(platformWindow, SendReturnsAfterTheProcedureAndPostDoesNotWait) {
    std::atomic<bool> handled{false};
    Inbox inbox;
    auto window = createMessageWindow("Receiver", [&](const WindowMessage& message) {
        if (message.message == wmCopyData) {
            std::this_thread::sleep_for(50ms);
            handled = true;
        }
        inbox.add(message);
    });
    ASSERT_NE(window, nullptr);
    Pumping pumping(*window);

    const std::string record("{\"To\":\"x\"}\0tail", 15);
    ASSERT_TRUE(sendWindowMessage("Receiver", {wmCopyData, 0, -7, record}, 5000));
    EXPECT_TRUE(handled);
    ASSERT_EQ(inbox.size(), 1u);
    const auto got = inbox.all()[0];
    EXPECT_EQ(got.message, wmCopyData);
    EXPECT_EQ(got.lParam, -7);
    EXPECT_EQ(got.data, record);

    EXPECT_TRUE(postWindowMessage("Receiver", {wmCommand, 0xFFFFFFFFFFFFFFFFu, 3, {}}));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (inbox.size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_EQ(inbox.all()[1].wParam, 0xFFFFFFFFFFFFFFFFu);

    // Nothing is sent that a receiver would refuse.
    EXPECT_FALSE(
        sendWindowMessage("Receiver", {wmCopyData, 0, 0, std::string(maxMessageData + 1, 'a')}));
    EXPECT_FALSE(
        postWindowMessage("Receiver", {wmCopyData, 0, 0, std::string(maxMessageData + 1, 'a')}));
    EXPECT_TRUE(
        sendWindowMessage("Receiver", {wmCopyData, 0, 0, std::string(maxMessageData, 'a')}));
    EXPECT_FALSE(sendWindowMessage("Nobody", {wmCommand, 0, 0, {}}));
}

TEST_F(platformWindow, MessagesCrossProcesses) {
    Inbox inbox;
    auto window = createMessageWindow("Service", inbox.procedure());
    ASSERT_NE(window, nullptr);
    const pid_t sender = ::fork();
    if (sender == 0)
        ::_exit(sendWindowMessage("Service", {wmCopyData, 0, 0, "record"}, 5000) ? 0 : 1);
    ASSERT_TRUE(pumpUntil(*window, [&] { return inbox.size() == 1; }));
    EXPECT_EQ(exitCodeOf(sender), 0);
    EXPECT_EQ(inbox.all()[0].data, "record");

    // A receiver that ends inside its procedure has handled the message.
    const pid_t receiver = ::fork();
    if (receiver == 0) {
        auto ending = createMessageWindow("Ending", [](const WindowMessage&) { ::_exit(0); });
        for (;;)
            ending->pump(50);
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!findMessageWindow("Ending") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(sendWindowMessage("Ending", {wmCommand, 1, 0, {}}, 5000));
    EXPECT_EQ(exitCodeOf(receiver), 0);

    // A receiver that never pumps: the sender gives up at its time-out.
    auto idle = createMessageWindow("Idle", nullptr);
    ASSERT_NE(idle, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendWindowMessage("Idle", {wmCommand, 1, 0, {}}, 100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(platformWindow, BrokenFramesAreDroppedAndTheReceiverGoesOn) {
    Inbox inbox;
    auto window = createMessageWindow("Strict", inbox.procedure());
    ASSERT_NE(window, nullptr);
    const std::string good = frame::encode(frame::Kind::send, {wmCommand, 1, 2, "abc"});
    std::string overLong = good;
    overLong[12] = '\x01';
    overLong[13] = '\x00';
    overLong[14] = '\x01'; // 65537 bytes announced
    std::string badVersion = good;
    badVersion[4] = '\x02';
    std::string badKind = good;
    badKind[6] = '\x03';
    const struct {
        const char* name;
        std::string bytes;
        bool closeAfterWrite;
    } cases[] = {
        {"announces more than the limit", overLong, false},
        {"garbage", std::string(64, '\xA5'), false},
        {"unknown version", badVersion, false},
        {"unknown kind", badKind, false},
        {"header cut short", good.substr(0, 20), true},
        {"block cut short", good.substr(0, good.size() - 1), true},
        {"nothing at all", "", true},
    };
    for (const auto& c : cases) {
        const int fd = rawConnect(windows / "Strict");
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        if (c.closeAfterWrite)
            ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByPeer(fd, 3s, *window)) << c.name;
        ::close(fd);
    }
    EXPECT_EQ(inbox.size(), 0u);

    // A raw frame of the right form is served, and the ack comes back.
    const int fd = rawConnect(windows / "Strict");
    ASSERT_EQ(::send(fd, good.data(), good.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(good.size()));
    ASSERT_TRUE(pumpUntil(*window, [&] { return inbox.size() == 1; }));
    char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
    EXPECT_EQ(answer, frame::ack);
    ::close(fd);
    EXPECT_EQ(inbox.all()[0].data, "abc");
}

TEST_F(platformWindow, StalledPeersDoNotHoldUpOtherSenders) {
    Inbox inbox;
    auto window = createMessageWindow("Busy", inbox.procedure());
    ASSERT_NE(window, nullptr);
    // More silent connections than the receiver keeps: the oldest ones are dropped.
    std::vector<int> silent;
    for (int i = 0; i < 70; ++i) {
        silent.push_back(rawConnect(windows / "Busy"));
        ASSERT_GE(silent.back(), 0);
        window->pump(0);
    }
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = sendWindowMessage("Busy", {wmCommand, 9, 0, {}}, 5000); });
    ASSERT_TRUE(pumpUntil(*window, [&] { return inbox.size() == 1; }));
    sender.join();
    EXPECT_TRUE(sent);
    // The silent peers were still connected while the message went through.
    char byte;
    EXPECT_EQ(::recv(silent.back(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(::recv(silent.front(), &byte, 1, MSG_DONTWAIT), 0) << "oldest kept over the limit";
    // ... and are closed once they had their second.
    EXPECT_TRUE(closedByPeer(silent.back(), 3s, *window));
    for (const int fd : silent)
        ::close(fd);
}

TEST_F(platformWindow, PeersOfAnotherUserAreDropped) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    Inbox inbox;
    std::vector<std::optional<std::uint32_t>> refused;
    auto window =
        createMessageWindow("Guarded", inbox.procedure(),
                            [&](std::optional<std::uint32_t> uid) { refused.push_back(uid); });
    ASSERT_NE(window, nullptr);
    // Let the other user reach the socket; the receiver alone must keep it out.
    for (const auto& path : {runtime, runtime / "KORVENTAQuillar", windows})
        fs::permissions(path, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(windows / "Guarded", fs::perms::all);

    const std::string bytes = frame::encode(frame::Kind::send, {wmCommand, 666, 0, {}});
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = rawConnect(windows / "Guarded");
        if (fd < 0)
            ::_exit(3);
        [[maybe_unused]] auto ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char answer;
        // Dropped: the connection ends without an ack.
        ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 4 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0)
        window->pump(20);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    window->pump(50);
    EXPECT_EQ(inbox.size(), 0u);
    // The window's owner hears whose message was dropped (the channel logs it).
    EXPECT_EQ(refused, (std::vector<std::optional<std::uint32_t>>{65534u}));

    Pumping pumping(*window);
    EXPECT_TRUE(sendWindowMessage("Guarded", {wmCommand, 1, 0, {}}, 5000));
    EXPECT_EQ(inbox.size(), 1u);
}

} // namespace
