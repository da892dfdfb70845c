// Commands, processes, named mutexes, run ids and the time text.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "log_capture.h"
#include "platform/process/process.h"
#include "platform/system/clock.h"
#include "sleeper_program.h"
#include "test_environment.h"
#include "toolbox/commands.h"
#include "toolbox/mutex.h"
#include "toolbox/random.h"

namespace quillar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(toolboxProcess, runCommandGivesTheExitCode) {
    struct Case {
        const char* command;
        bool throughInterpreter;
        int code;
    };
#ifdef _WIN32
    // The interpreter is cmd.exe, which reports a command it does not know with 9009; Windows
    // ends no process by a signal.
    const std::string interpreter = testing::windowsSystemProgram("cmd.exe");
    const std::string exitZero = interpreter + " /d /c exit 0";
    const std::string exitOne = interpreter + " /d /c exit 1";
    const std::string exitSeven = interpreter + R"( /d /s /c "exit 7")";
    const Case cases[] = {
        {exitZero.c_str(), false, 0},
        {exitOne.c_str(), false, 1},
        {exitSeven.c_str(), false, 7},
        {"exit 3", true, 3},
        {"no-such-program-anywhere", true, 9009}, // the interpreter itself reports it
        {"C:\\no\\such\\program.exe", false, -1}, // could not be started
        {"cmd.exe", false, -1},                   // never looked up on PATH
        {"", false, -1},
        {nullptr, true, 1},
    };
#else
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
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(runCommand(c.command, c.throughInterpreter), c.code)
            << (c.command ? c.command : "(null)");
    }
}

TEST(toolboxProcess, runHiddenNoWaitStartsTheCommandAndLogsIt) {
    const fs::path marker =
        fs::temp_directory_path() / ("toolbox-nowait-" + std::to_string(platform::processId()));
    fs::remove(marker);
#ifdef _WIN32
    const std::string command = testing::windowsSystemProgram("cmd.exe") +
                                R"( /d /s /c "echo started > )" + marker.string() + R"(")";
#else
    const std::string command = R"(/bin/sh -c "echo started > )" + marker.string() + R"(")";
#endif
    testing::LogCapture log;
    runHiddenNoWait(command.c_str());
    runHiddenNoWait(nullptr);
    const auto written = [&] {
        std::error_code error;
        const auto size = fs::file_size(marker, error);
        return !error && size > 0;
    };
    for (int round = 0; round < 500 && !written(); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(written());
    fs::remove(marker);
    EXPECT_THAT(log.text(), HasSubstr("[Normal] hideNOWaitCommand: " + command + "\n"));
    EXPECT_THAT(log.text(), HasSubstr("Parameter inputCommand is null at"));
}

using toolboxKill = testing::SleeperProgram;

TEST_F(toolboxKill, isProcessRunningIgnoresCaseAndSeesFullNames) {
    std::string upper = name_;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(isProcessRunning(upper.c_str()));
    EXPECT_FALSE(isProcessRunning(name_.substr(0, 15).c_str()));
    EXPECT_FALSE(isProcessRunning((name_ + "x").c_str()));
    EXPECT_FALSE(isProcessRunning(nullptr));
}

TEST(toolboxMutex, aHeldMutexIsRefusedUntilReleased) {
    const std::string name = "toolbox-test-" + std::to_string(platform::processId());
    MutexHandle held = lockNamedMutex(name.c_str(), 0);
    ASSERT_TRUE(held);
    EXPECT_FALSE(lockNamedMutex(name.c_str(), 0));
    EXPECT_FALSE(lockNamedMutex(name.c_str(), 50));
    std::thread other([&] { EXPECT_FALSE(lockNamedMutex(name.c_str(), 0)); });
    other.join();
    EXPECT_TRUE(isNamedMutexHeld(name.c_str()));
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
#ifdef _WIN32
    GTEST_SKIP() << "Windows' named mutexes are kernel objects of the session, which no folder or "
                    "setting of the user can make fail";
#endif
    testing::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", "/proc/no-such-folder");
    EXPECT_FALSE(lockNamedMutex("toolbox-test-facility", 0));
    EXPECT_FALSE(isNamedMutexHeld("toolbox-test-facility"));
}

TEST(toolboxRandom, runIdsAndRandomBytes) {
    const std::string first = makeRunId();
    // std::regex: GoogleTest's own expressions know no classes or counts on Windows.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-Z]{8}_SID"))) << first;
    EXPECT_NE(makeRunId(), first);

    std::array<unsigned char, 64> bytes{};
    ASSERT_TRUE(randomBytes(bytes.data(), bytes.size()));
    EXPECT_NE(bytes, decltype(bytes){});
    EXPECT_FALSE(randomBytes(nullptr, 4));
}

TEST(toolboxRandom, timeTextUsesDashesBetweenTheTimeFields) {
    static constexpr std::time_t moment = 1748960472; // a fixed second
    platform::setClockForTesting([] { return std::chrono::system_clock::from_time_t(moment); });
    const std::string text = timeText();
    platform::setClockForTesting(nullptr);
    std::tm local{};
    const std::time_t copy = moment;
    local = *std::localtime(&copy);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H-%M-%S", &local);
    EXPECT_EQ(text, expected);
    const std::string now = timeText();
    EXPECT_TRUE(
        std::regex_match(now, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}")))
        << now;
}

} // namespace
} // namespace quillar
