// Commands, processes, named mutexes, run ids and the time text.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "test_environment.h"
#include "toolbox.h"
#include "toolbox_log_capture.h"

namespace quillar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Exercises the process side of the toolbox against the real system: it runs shell commands,
// starts and kills a child, takes named locks and reads the clock. Results are checked twice where
// possible, by return value and by the lines a log capture collected during the call. The kill
// tests share a fixture that starts a uniquely named copy of sleep and ends it afterwards. Work
// that finishes in its own time is polled with a limit instead of being assumed done.
TEST(toolboxProcess, runCommandGivesTheExitCode) {
    struct Case {
        const char* command;
        bool throughInterpreter;
        int code;
    };
    // A shell that ends itself with SIGKILL yields 9, while one ended by SIGSEGV yields -11, so
    // callers cannot expect one sign for all signals. A missing program gives -1 when started
    // directly but 127 through the interpreter.
    const Case cases[] = {
        {"/bin/true", false, 0},
        {"/bin/false", false, 1},
        {R"(/bin/sh -c "exit 7")", false, 7},
        {"exit 3", true, 3},
        {"kill -KILL $$", true, 9},
        {"kill -SEGV $$", true, -11},
        {"no-such-program-anywhere", true, 127}, // the interpreter itself reports it
        {"/no/such/program", false, -1},         // could not be started
        {"true", false, -1},                     // never looked up on PATH
        {"", false, -1},
        {nullptr, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runCommand(c.command, c.throughInterpreter), c.code)
            << (c.command ? c.command : "(null)");
    }
}

TEST(toolboxProcess, runHiddenNoWaitStartsTheCommandAndLogsIt) {
    const fs::path marker =
        fs::temp_directory_path() / ("toolbox-nowait-" + std::to_string(platform::processId()));
    // A marker left by an earlier run with the same process id would satisfy written() before the
    // command had run.
    fs::remove(marker);
    const std::string command = R"(/bin/sh -c "echo started > )" + marker.string() + R"(")";
    testing::LogCapture log;
    runHiddenNoWait(command.c_str());
    runHiddenNoWait(nullptr);
    // The shell creates the file before echo writes to it, so existence alone is not enough and
    // the size is tested. The error_code overload makes a file that is not there yet count as "not
    // written" instead of throwing.
    const auto written = [&] {
        std::error_code error;
        const auto size = fs::file_size(marker, error);
        return !error && size > 0;
    };
    // The command is not waited for, so poll up to 500 times 10 ms, about 5 seconds.
    for (int round = 0; round < 500 && !written(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written());
    fs::remove(marker);
    EXPECT_THAT(log.text(), HasSubstr("[Normal] hideNOWaitCommand: " + command + "\n"));
    EXPECT_THAT(log.text(), HasSubstr("Parameter inputCommand is null at"));
}

// A copy of sleep under a program name longer than the 15 characters of a process's short name.
class toolboxKill : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() / ("toolbox-kill-" + std::to_string(platform::processId()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The process id in the name keeps the search and the kill from hitting the sleeper of
        // another test run.
        name_ = "QuillarTestSleeperProgram" + std::to_string(platform::processId());
        fs::copy_file("/bin/sleep", folder_ / name_);
        child_ = platform::spawnHidden({(folder_ / name_).string(), "60"});
        ASSERT_TRUE(child_);
        // The child may not be listed under its own name right after the spawn, so give it up to
        // about 5 seconds; the tests need it visible from their first line.
        for (int round = 0; round < 500 && !isProcessRunning(name_.c_str()); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(isProcessRunning(name_.c_str()));
    }
    // Runs after tests that already ended the child as well as after those that did not, and
    // child_ is null if the spawn failed. The child is waited for before its program folder is
    // removed.
    void TearDown() override {
        if (child_) {
            child_->kill();
            child_->wait();
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
    std::string name_;
    std::unique_ptr<platform::ChildProcess> child_;
};

TEST_F(toolboxKill, isProcessRunningIgnoresCaseAndSeesFullNames) {
    std::string upper = name_;
    for (char& c : upper) {
        // toupper is undefined for negative values, which a plain char can hold, hence the cast
        // through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(isProcessRunning(upper.c_str()));
    // This prefix is what a comparison against the 15-character short name would accept; it must
    // not count as the program.
    EXPECT_FALSE(isProcessRunning(name_.substr(0, 15).c_str()));
    EXPECT_FALSE(isProcessRunning((name_ + "x").c_str()));
    EXPECT_FALSE(isProcessRunning(nullptr));
}

TEST_F(toolboxKill, killProcessEndsTheProgramAtTheFirstPass) {
    testing::LogCapture log;
    EXPECT_TRUE(killProcess("QuillarWorker", name_.c_str()));
    // 9 is the number of SIGKILL, so the sleeper was ended from outside and did not run out its 60
    // seconds.
    EXPECT_EQ(child_->wait(), 9);
    EXPECT_FALSE(isProcessRunning(name_.c_str()));
    const std::string text = log.text();
    EXPECT_THAT(text,
                HasSubstr("[Normal] [QuillarWorker] kill " + name_ + " shutdown state: Success\n"));
    EXPECT_THAT(text, Not(HasSubstr("Start command kill mode")));
    // Nobody serves a channel of that name: the request goes out on the lock path only.
    EXPECT_THAT(text, HasSubstr("[Normal] Send message final result: Success\n"));
}

// The snapshot passes end only the exact name; the search ignores case. A program whose name
// differs in case is therefore found but never ended, and both passes are reported.
TEST_F(toolboxKill, aProgramThatSurvivesIsReportedAfterBothPasses) {
    std::string otherCase = name_;
    otherCase[0] = 'q';
    testing::LogCapture log;
    EXPECT_FALSE(killProcess("QuillarWorker", otherCase.c_str()));
    EXPECT_TRUE(isProcessRunning(name_.c_str()));
    const std::string text = log.text();
    const std::string head = "[Normal] [QuillarWorker] ";
    for (const std::string& line : {
             head + "QuillarWorker kill " + otherCase + " fail\n",
             head + "Start command kill mode\n",
             "[Normal] Command: kill -KILL " + otherCase + "\n",
             "[Normal] [QuillarWorker] Wait for " + otherCase + " shutdown: 0\n",
             "[Normal] [QuillarWorker] Wait for " + otherCase + " shutdown: 29\n",
             "[Error] [QuillarWorker] kill " + otherCase + " shutdown state: Fail\n",
         }) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    // The wait counter starts at 0, so 29 belongs to the thirtieth and last round.
    EXPECT_THAT(text, Not(HasSubstr("shutdown: 30\n")));
    EXPECT_THAT(text, Not(HasSubstr(" success\n")));
}

TEST(toolboxProcess, killProcessWithoutANameWarns) {
    testing::LogCapture log;
    EXPECT_FALSE(killProcess("QuillarWorker", nullptr));
    // MatchesRegex has to match the whole captured text, hence the ".*" at both ends. The source
    // line is left open as digits, so edits to that source do not break the test.
    EXPECT_THAT(
        log.text(),
        MatchesRegex(
            ".*\\[Warning\\] Parameter inputTo is null at common/toolbox_process.cpp [0-9]+\n.*"));
}

TEST(toolboxMutex, aHeldMutexIsRefusedUntilReleased) {
    const std::string name = "toolbox-test-" + std::to_string(platform::processId());
    MutexHandle held = lockNamedMutex(name.c_str(), 0);
    ASSERT_TRUE(held);
    // The holder's own thread is refused too, so the lock is not recursive; code that already
    // holds the name must not ask for it again.
    EXPECT_FALSE(lockNamedMutex(name.c_str(), 0));
    EXPECT_FALSE(lockNamedMutex(name.c_str(), 50));
    std::thread other([&] { EXPECT_FALSE(lockNamedMutex(name.c_str(), 0)); });
    other.join();
    EXPECT_TRUE(isNamedMutexHeld(name.c_str()));
    // Releasing takes over the handle, so held must not be used after the move.
    releaseNamedMutex(std::move(held));
    EXPECT_FALSE(isNamedMutexHeld(name.c_str()));
    MutexHandle again = lockNamedMutex(name.c_str(), 0);
    EXPECT_TRUE(again);
    releaseNamedMutex(std::move(again));
    releaseNamedMutex(nullptr);

    testing::LogCapture log;
    EXPECT_FALSE(lockNamedMutex(nullptr, 0));
    EXPECT_THAT(log.text(), HasSubstr("Parameter inputMutexLock is null at"));
}

// A runtime folder that cannot be used makes every lock fail; that is nobody holding it.
TEST(toolboxMutex, aFailingFacilityIsNotAHolder) {
    testing::ScopedEnvironment environment;
    // No folder can be created under /proc, so this path stays unusable even when the tests run as
    // root.
    environment.set("XDG_RUNTIME_DIR", "/proc/no-such-folder");
    EXPECT_FALSE(lockNamedMutex("toolbox-test-facility", 0));
    EXPECT_FALSE(isNamedMutexHeld("toolbox-test-facility"));
}

TEST(toolboxRandom, runIdsAndRandomBytes) {
    const std::string first = makeRunId();
    EXPECT_THAT(first, MatchesRegex("[0-9A-Z]{8}_SID"));
    EXPECT_NE(makeRunId(), first);

    std::array<unsigned char, 64> bytes{};
    ASSERT_TRUE(randomBytes(bytes.data(), bytes.size()));
    // 64 random bytes are all zero with a chance of 1 in 2^512, so an unchanged array means that
    // nothing was filled in.
    EXPECT_NE(bytes, decltype(bytes){});
    EXPECT_FALSE(randomBytes(nullptr, 4));
}

TEST(toolboxRandom, timeTextUsesDashesBetweenTheTimeFields) {
    // Static storage lets the lambda below use the value without capturing it.
    static constexpr std::time_t moment = 1748960472; // a fixed second
    platform::setClockForTesting([] { return std::chrono::system_clock::from_time_t(moment); });
    const std::string text = timeText();
    // The fixed clock is taken away as soon as the text is made, so it cannot reach the later
    // checks and tests.
    platform::setClockForTesting(nullptr);
    std::tm local{};
    const std::time_t copy = moment;
    // The expected text goes through local time as well, so the test holds in whatever time zone
    // it runs. localtime returns a pointer to shared storage, therefore the result is copied.
    local = *std::localtime(&copy);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H-%M-%S", &local);
    EXPECT_EQ(text, expected);
    EXPECT_THAT(timeText(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}"));
}

} // namespace
} // namespace quillar
