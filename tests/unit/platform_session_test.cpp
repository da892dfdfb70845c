// Session events reach a message window's procedure from a mock session manager on a private
// system bus; without a bus or session manager there are none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/files/folders.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "test_environment.h"

namespace fs = std::filesystem;
using namespace quillar::platform;
using namespace std::chrono_literals;

namespace {

// The source tree: $QUILLAR_SOURCE_DIR, else the one the build folder was configured from.
fs::path sourceDir() {
    if (const char* dir = std::getenv("QUILLAR_SOURCE_DIR"))
        return dir;
    for (fs::path folder = executePath(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        std::ifstream cache(folder / "CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);)
            if (line.starts_with(key))
                return line.substr(key.size());
    }
    return {};
}

bool haveDbusTools() {
    return fs::exists("/usr/bin/dbus-daemon") &&
           std::system("/usr/bin/python3 -c 'import dbus, dbusmock' 2>/dev/null") == 0;
}

// The bus launcher of tests/dbus, driven through its standard input and output.
class MockBus {
  public:
    MockBus(const fs::path& folder, bool withLogind) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        const std::string script = (sourceDir() / "tests/dbus/logind_mock.py").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            const char* argv[] = {"/usr/bin/python3", script.c_str(), folder.c_str(),
                                  withLogind ? nullptr : "--no-logind", nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands_ = ::fdopen(toChild[1], "w");
        answers_ = ::fdopen(fromChild[0], "r");
        const auto words = split(readLine());
        if (words.size() == 3 && words[0] == "ready") {
            address = words[1];
            sessionId = words[2];
        }
    }
    ~MockBus() {
        if (commands_)
            std::fclose(commands_); // end of input stops the bus and the mock
        if (answers_)
            std::fclose(answers_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    MockBus(const MockBus&) = delete;
    MockBus& operator=(const MockBus&) = delete;

    bool command(const std::string& line) {
        std::fputs((line + "\n").c_str(), commands_);
        std::fflush(commands_);
        return readLine() == "done";
    }

    std::string address, sessionId;

  private:
    std::string readLine() {
        char buffer[512];
        if (!answers_ || !std::fgets(buffer, sizeof buffer, answers_))
            return {};
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }
    static std::vector<std::string> split(const std::string& line) {
        std::vector<std::string> words;
        std::string word;
        for (const char c : line + " ") {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        return words;
    }

    pid_t pid_ = -1;
    std::FILE* commands_ = nullptr;
    std::FILE* answers_ = nullptr;
};

class platformSession : public ::testing::Test {
  protected:
    void SetUp() override {
        root = quillar::testing::makePrivateTestFolder(
            fs::temp_directory_path() / ("quillar-session-" + std::to_string(processId())));
        // The tests point these at their own bus and session.
        environment.keep("DBUS_SYSTEM_BUS_ADDRESS");
        environment.keep("XDG_SESSION_ID");
        environment.set("XDG_RUNTIME_DIR", root);
    }
    void TearDown() override {
        environment.restore();
        fs::remove_all(root);
    }

    fs::path root;
    quillar::testing::ScopedEnvironment environment;
};

TEST_F(platformSession, LockUnlockAndActiveChangesReachTheProcedure) {
    if (!haveDbusTools())
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    MockBus bus(root, true);
    ASSERT_FALSE(bus.address.empty()) << "the mock bus did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    ::setenv("XDG_SESSION_ID", bus.sessionId.c_str(), 1);

    std::vector<WindowMessage> seen;
    auto window =
        createMessageWindow("Watcher", [&](const WindowMessage& m) { seen.push_back(m); });
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->watchSessionEvents());

    const struct {
        const char* command;
        std::uint64_t code;
    } cases[] = {
        {"lock", sessionLock},
        {"unlock", sessionUnlock},
        {"active 0", sessionConsoleDisconnect},
        {"active 1", sessionConsoleConnect},
    };
    std::vector<std::uint64_t> expected;
    for (const auto& c : cases) {
        // Another session's lock must not count as ours.
        ASSERT_TRUE(bus.command("lock-other"));
        ASSERT_TRUE(bus.command(c.command)) << c.command;
        expected.push_back(c.code);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (seen.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
            window->pump(50);
        // Window messages still arrive beside the bus.
        ASSERT_TRUE(postWindowMessage("Watcher", {wmCommand, 42, 0, {}}));
        expected.push_back(42);
        while (seen.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
            window->pump(50);
    }
    std::vector<std::uint64_t> codes;
    for (const auto& m : seen) {
        EXPECT_EQ(m.message, m.wParam == 42 ? wmCommand : wmSessionChange);
        codes.push_back(m.wParam);
    }
    EXPECT_EQ(codes, expected);
}

TEST_F(platformSession, NoEventsWithoutABusOrSessionManager) {
    if (!haveDbusTools())
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    MockBus bare(root, false);
    ASSERT_FALSE(bare.address.empty()) << "the bus did not start";
    const struct {
        const char* name;
        std::string address;
    } cases[] = {
        {"no bus", "unix:path=" + (root / "nobody-listens").string()},
        {"bus without session manager", bare.address},
    };
    ::setenv("XDG_SESSION_ID", "q1", 1);
    for (const auto& c : cases) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
        int seen = 0;
        auto window = createMessageWindow("Plain", [&](const WindowMessage&) { ++seen; });
        ASSERT_NE(window, nullptr) << c.name;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(window->watchSessionEvents()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
        EXPECT_TRUE(window->pump(0)) << c.name;
        EXPECT_EQ(seen, 0) << c.name;
    }
}

} // namespace
