// The channel between real processes: a receiving probe with hooks that write log lines, and
// sending probes on the window path, the lock path or both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "program/kill_process.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace quillar;

namespace {

constexpr const char* channel = "KORVENTAQuillarWatchdog";

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each test: its own home, runtime, state and data folders and log ini, inherited by the probes.
class IpcChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short: socket paths below it must fit the 108 bytes of a socket address.
        static int serial = 0;
        root_ = fs::temp_directory_path() /
                ("qipc-" + std::to_string(platform::processId()) + "-" + std::to_string(serial++));
        fs::remove_all(root_);
        for (const char* sub : {"home", "run", "state", "data", "logs", "marks"})
            fs::create_directories(root_ / sub);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "QUILLAR_DATA_DIR",
                                 "DBUS_SYSTEM_BUS_ADDRESS", "XDG_SESSION_ID"}) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        ::setenv("QUILLAR_DATA_DIR", (root_ / "data").c_str(), 1);
        std::ofstream(root_ / "run/KORVENTAQuillar.ini")
            << "[KORVENTAQuillar]\nLog File=" << (root_ / "logs/ipc.txt").string()
            << "\nLog Level=5\n";
    }
    void TearDown() override {
        for (auto& [name, child] : servers_) {
            if (!child->exitCodeIfEnded()) {
                child->kill();
                child->wait();
            }
        }
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        fs::remove_all(root_);
    }

    std::unique_ptr<platform::ChildProcess> probe(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), IPC_PROBE);
        return platform::spawnHidden(arguments);
    }
    int run(std::vector<std::string> arguments) {
        auto child = probe(std::move(arguments));
        return child ? child->wait() : -1000;
    }
    std::string mark(const std::string& name) const { return (root_ / "marks" / name).string(); }

    // Starts a receiving probe and waits until its channel is open.
    platform::ChildProcess& serve(const std::string& tag, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments{"serve", channel, tag, mark(tag + "-ready"),
                                           mark(tag + "-quit")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        auto child = probe(arguments);
        EXPECT_TRUE(child);
        platform::ChildProcess& server = *child;
        servers_[tag] = std::move(child);
        EXPECT_TRUE(waitFor([&] { return fs::exists(mark(tag + "-ready")); }, server)) << tag;
        return server;
    }
    // Asks a receiving probe to stop and returns its exit code.
    int quit(const std::string& tag) {
        std::ofstream(mark(tag + "-quit")) << "quit\n";
        return exitCode(*servers_.at(tag));
    }
    // The exit code of a probe that should end by itself; a probe still running after 20 s is
    // killed (and reports 9).
    static int exitCode(platform::ChildProcess& child) {
        if (!waitFor([&] { return child.exitCodeIfEnded().has_value(); }, nullptr))
            child.kill();
        return child.wait();
    }

    // Everything the probes have logged (the log file name carries the date).
    std::string logText() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(root_ / "logs")) {
            std::ifstream file(entry.path());
            std::ostringstream text;
            text << file.rdbuf();
            all += text.str();
        }
        return all;
    }
    bool logShows(const std::string& part, platform::ChildProcess* alive = nullptr) {
        return waitFor([&] { return logText().find(part) != std::string::npos; }, alive);
    }

    template <typename Condition>
    static bool waitFor(Condition condition, platform::ChildProcess* alive) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            if (alive != nullptr && alive->exitCodeIfEnded())
                return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    template <typename Condition>
    static bool waitFor(Condition condition, platform::ChildProcess& alive) {
        return waitFor(condition, &alive);
    }

    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
    std::map<std::string, std::unique_ptr<platform::ChildProcess>> servers_;
};

class ipcChannel : public IpcChannelTest {};

TEST_F(ipcChannel, anInstructionReachesTheHookOncePerPath) {
    struct Case {
        std::vector<std::string> send;
        std::vector<std::string> lines;
        std::string hook;
        std::size_t hookCalls;
    };
    const Case cases[] = {
        {{"send-window", "0", "QuillarWorker", channel, "QuillarInstruction_Stop"},
         {"Receive COPYDATA message: QuillarInstruction_Stop", "Execute stop function"},
         "Probe hook: stop",
         1},
        {{"send-lock", channel, "QuillarInstruction_Restart"},
         {"IPC Message Lock Mode: Recivie restart message", "Execute restart function"},
         "Probe hook: restart",
         1},
        {{"send", "QuillarWorker", channel, "QuillarInstruction_Start"},
         {"Receive COPYDATA message: QuillarInstruction_Start",
          "IPC Message Lock Mode: Recivie start message"},
         "Probe hook: start",
         2},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string tag = "r" + std::to_string(round++);
        platform::ChildProcess& server = serve(tag);
        EXPECT_EQ(run(c.send), 0) << c.send[0];
        const std::string& hook = c.hook;
        EXPECT_TRUE(waitFor([&] { return countOf(logText(), hook) == c.hookCalls; }, server))
            << c.send[0];
        EXPECT_EQ(quit(tag), 3);
        const std::string text = logText();
        for (const std::string& line : c.lines)
            EXPECT_EQ(countOf(text, line), 1u) << line;
        EXPECT_EQ(countOf(text, hook), c.hookCalls) << c.send[0];
        fs::remove_all(root_ / "logs");
        fs::create_directories(root_ / "logs");
    }
}

TEST_F(ipcChannel, unknownInstructionsAndMonitorStartOnTheWindowAreOnlyLogged) {
    platform::ChildProcess& server = serve("u");
    EXPECT_EQ(
        run({"send-window", "0", "QuillarWorker", channel, "QuillarInstruction_MonitorStart"}), 0);
    EXPECT_EQ(
        run({"send-window", "0", "QuillarWorker", channel, "QuillarInstruction_ShowCertNewestMsg"}),
        0);
    EXPECT_EQ(quit("u"), 3);
    (void)server;
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Receive UNKNOW instruction: QuillarInstruction_MonitorStart\n"));
    EXPECT_THAT(text,
                HasSubstr("Receive UNKNOW instruction: QuillarInstruction_ShowCertNewestMsg\n"));
    EXPECT_EQ(countOf(text, "Receive UNKNOW message: \n"), 2u);
    EXPECT_THAT(text, Not(HasSubstr("Probe hook:")));
}

TEST_F(ipcChannel, suicideEndsAReceiverWithoutAFinalHookWithCodeZero) {
    struct Case {
        std::vector<std::string> send;
        std::string line;
    };
    const Case cases[] = {
        {{"send-window", "0", "QuillarWorker", channel, "QuillarInstruction_Suicide"},
         "Execute exit"},
        {{"send-lock", channel, "QuillarInstruction_Suicide"},
         "IPC Message Lock Mode: Recivie Suicide message"},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string tag = "s" + std::to_string(round++);
        platform::ChildProcess& server = serve(tag);
        run(c.send);
        EXPECT_EQ(exitCode(server), 0) << c.send[0];
        EXPECT_THAT(logText(), HasSubstr(c.line));
    }
}

TEST_F(ipcChannel, suicideWithAFinalHookRunsIt) {
    platform::ChildProcess& server = serve("f", {"final"});
    EXPECT_EQ(run({"send-window", "0", "QuillarWorker", channel, "QuillarInstruction_Suicide"}), 0);
    // The final hook sets the stop signal; the probe then leaves its loop on its own.
    EXPECT_EQ(exitCode(server), 3);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Execute final function"));
    EXPECT_EQ(countOf(text, "Probe hook: final"), 1u);
}

// killProcess asks first: a program serving a channel of its own name ends itself with code 0
// before the forced pass (which would give 9).
TEST_F(ipcChannel, killProcessAsksTheProgramToEndItself) {
    const std::string name = "qprobe" + std::to_string(platform::processId());
    fs::copy_file(IPC_PROBE, root_ / name);
    auto server = platform::spawnHidden(
        {(root_ / name).string(), "serve", name, "k", mark("k-ready"), mark("k-quit")});
    ASSERT_TRUE(server);
    ASSERT_TRUE(waitFor([&] { return fs::exists(mark("k-ready")); }, *server));
    EXPECT_TRUE(killProcess("QuillarWorker", name.c_str()));
    EXPECT_EQ(exitCode(*server), 0);
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Receive message: QuillarInstruction_Suicide\n"));
    EXPECT_THAT(text, HasSubstr("Execute exit"));
}

TEST_F(ipcChannel, aSecondReceiverOnTheSameChannelReportsTheCatastrophicFailure) {
    platform::ChildProcess& first = serve("first");
    platform::ChildProcess& second = serve("second");
    EXPECT_TRUE(
        logShows("[Catastrophic failure] Start Windows API IPC message receiver: Fail", &second));
    EXPECT_EQ(countOf(logText(), "Start Windows API IPC message receiver: Success"), 1u);
    // Nor does it look at the channel's instruction mutexes: the first would read its looks as
    // instructions (Suicide among them).
    EXPECT_TRUE(logShows("IPC Message Lock Mode: not started: this program has no receiver window "
                         "on the channel",
                         &second));
    // The first one still serves the window path.
    EXPECT_EQ(run({"send-window", "0", "QuillarWorker", channel, "QuillarInstruction_Stop"}), 0);
    EXPECT_TRUE(logShows("Probe hook: stop", &first));
    EXPECT_EQ(quit("second"), 3);
    EXPECT_EQ(quit("first"), 3);
}

TEST_F(ipcChannel, staleOrFutureRecordsReachNoHook) {
    platform::ChildProcess& server = serve("old");
    EXPECT_EQ(run({"send-window", "3", "QuillarWorker", channel, "QuillarInstruction_Stop"}), 0);
    EXPECT_EQ(run({"send-window", "-2", "QuillarWorker", channel, "QuillarInstruction_Stop"}), 0);
    EXPECT_EQ(quit("old"), 3);
    (void)server;
    const std::string text = logText();
    EXPECT_EQ(countOf(text, "QuillarMessage verify fail: Replay attack"), 2u);
    EXPECT_EQ(countOf(text, "Verify QuillarMessage fail"), 2u);
    EXPECT_THAT(text, Not(HasSubstr("Receive COPYDATA message")));
    EXPECT_THAT(text, Not(HasSubstr("Probe hook:")));
}

TEST_F(ipcChannel, aSenderOfAnotherUserReachesNoHook) {
    if (std::system("test \"$(id -u)\" = 0") != 0)
        GTEST_SKIP() << "needs root to run the sender as another user";
    if (!fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "setpriv is missing";
    platform::ChildProcess& server = serve("uid");
    fs::permissions(root_ / "logs", fs::perms::all);
    for (const std::vector<std::string>& send :
         {std::vector<std::string>{"send-window", "0", "QuillarWorker", channel,
                                   "QuillarInstruction_Stop"},
          std::vector<std::string>{"send-lock", channel, "QuillarInstruction_Stop"}}) {
        std::vector<std::string> arguments{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", IPC_PROBE};
        arguments.insert(arguments.end(), send.begin(), send.end());
        auto sender = platform::spawnHidden(arguments);
        ASSERT_TRUE(sender);
        sender->wait();
    }
    EXPECT_EQ(quit("uid"), 3);
    (void)server;
    const std::string text = logText();
    EXPECT_THAT(text, Not(HasSubstr("Receive COPYDATA message")));
    EXPECT_THAT(text, Not(HasSubstr("Recivie stop message")));
    EXPECT_THAT(text, Not(HasSubstr("Probe hook:")));
}

// Session events from a mock session manager on a private system bus reach the receiver.
TEST_F(ipcChannel, sessionLockAndUnlockReachThePauseFlagOrTheFinalHook) {
    if (!fs::exists(LOGIND_MOCK) ||
        std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dbusmock is missing";
    const fs::path commands = root_ / "marks/mock-in";
    const fs::path answers = root_ / "marks/mock-out";
    ASSERT_EQ(std::system(("mkfifo '" + commands.string() + "'").c_str()), 0);
    auto mock = platform::spawnHidden(
        {"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" \"$1\" < \"$2\" > \"$3\"", LOGIND_MOCK,
         (root_ / "marks").string(), commands.string(), answers.string()});
    ASSERT_TRUE(mock);
    std::ofstream input(commands); // opens once the mock reads
    std::string ready;
    ASSERT_TRUE(waitFor(
        [&] {
            std::ifstream file(answers);
            return std::getline(file, ready) && ready.starts_with("ready ");
        },
        *mock));
    std::istringstream words(ready.substr(6));
    std::string address;
    std::string session;
    words >> address >> session;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_SESSION_ID", session.c_str(), 1);
    std::size_t sent = 0;
    const auto command = [&](const char* line) {
        input << line << std::endl;
        ++sent;
        return waitFor(
            [&] {
                std::ifstream file(answers);
                std::stringstream all;
                all << file.rdbuf();
                return countOf(all.str(), "done") == sent;
            },
            *mock);
    };

    platform::ChildProcess& paused = serve("flag", {"flag"});
    EXPECT_TRUE(logShows("Start Windows API IPC message receiver: Success", &paused));
    EXPECT_TRUE(command("lock"));
    EXPECT_TRUE(logShows("Probe pause: on", &paused));
    EXPECT_TRUE(command("unlock"));
    EXPECT_TRUE(logShows("Probe pause: off", &paused));
    EXPECT_EQ(quit("flag"), 3);
    std::string text = logText();
    EXPECT_THAT(text, HasSubstr("Receive windows lock signal"));
    EXPECT_THAT(text, HasSubstr("Receive windows unlock signal"));
    EXPECT_THAT(text, Not(HasSubstr("Session events: not available")));

    platform::ChildProcess& stopped = serve("final", {"final"});
    EXPECT_TRUE(command("lock"));
    EXPECT_EQ(exitCode(stopped), 3);
    text = logText();
    EXPECT_THAT(text, HasSubstr("DISCONNECT_HANDLER: not set"));
    EXPECT_EQ(countOf(text, "Probe hook: final"), 1u);

    input.close();
    EXPECT_EQ(exitCode(*mock), 0);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::unsetenv("XDG_SESSION_ID");
}

} // namespace
