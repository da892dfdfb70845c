// Starting, finding and ending Windows processes, and the per-user named mutexes, with the
// helper program as the other process.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files/folders.h"
#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace quillar::platform;
using quillar::testing::helperProgram;

namespace {

using Clock = std::chrono::steady_clock;

// Whether the process of that id has ended within the time (or never ran).
bool endsWithin(int pid, int timeoutMs) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return true;
    const bool ended =
        ::WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

TEST(platformWindowsProcess, StartHiddenReportsHowTheChildEnded) {
    const std::string helper = helperProgram();
    const struct {
        std::vector<std::string> argv;
        int expected;
    } cases[] = {
        {{helper, "exit", "3"}, 3},
        {{helper, "exit", "0"}, 0},
        // A crash ends with its exception code, which reads negative.
        {{helper, "crash"}, static_cast<int>(EXCEPTION_ACCESS_VIOLATION)},
        // A bare name is the file beside the running program, never one found on PATH.
        {{"quillar_platform_helper.exe", "exit", "5"}, 5},
        {{"cmd.exe", "/c", "exit 0"}, startFailed},
        {{"C:\\nonexistent\\program.exe"}, startFailed},
        {{}, startFailed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startHidden(c.argv, true), c.expected) << (c.argv.empty() ? "" : c.argv.back());

    // The interpreter runs the command line as it stands, quotes and all.
    EXPECT_EQ(runShell("exit 7"), 7);
    EXPECT_EQ(runShell("if \"a b\"==\"a b\" (exit 6) else (exit 1)"), 6);

    auto child = spawnHidden({helper, "sleep", "30000"});
    ASSERT_NE(child, nullptr);
    EXPECT_FALSE(child->exitCodeIfEnded());
    EXPECT_FALSE(child->waitFor(50));
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait(), 9);
    EXPECT_FALSE(child->kill());
}

TEST(platformWindowsProcess, ChildGetsTheNullDeviceAndNoInheritedHandle) {
    // An inheritable handle of ours must still not reach the child.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
    EXPECT_EQ(startHidden({helperProgram(), "not-inherited", value}, true), 0);
    EXPECT_EQ(runAndRead({helperProgram(), "not-inherited", value}).exitCode, 2)
        << "runAndRead gives the child its own pipes, not the null device";
    ::CloseHandle(event);
}

TEST(platformWindowsProcess, ArgumentsReachTheChildAsTheyWere) {
    const std::vector<std::string> arguments = {"plain",
                                                "two words",
                                                "",
                                                "say \"hi\"",
                                                "back\\slash",
                                                "trailing\\",
                                                "both \\\"mixed",
                                                "folder with\\",
                                                "tab\there",
                                                "\\\\server\\share",
                                                "Gr\xC3\xBC\xC3\x9F"
                                                "e \xE4\xB8\xAD\xE6\x96\x87"};
    std::vector<std::string> argv = {helperProgram(), "args"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string expected;
    for (const std::string& argument : arguments)
        expected += argument + "\n";
    const ProgramOutput run = runAndRead(argv);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, expected);
    // A zero byte would cut the argument short: refused.
    EXPECT_EQ(startHidden({helperProgram(), "args", std::string("a\0b", 3)}, true), startFailed);
}

TEST(platformWindowsProcess, RunAndReadFeedsInputAndKeepsBothOutputs) {
    const std::string helper = helperProgram();
    const ProgramOutput split = runAndRead({helper, "streams"});
    EXPECT_EQ(split.exitCode, 4);
    EXPECT_EQ(split.output, "out\n");
    EXPECT_EQ(split.errors, "err\n");

    // More input than a pipe holds, both ways at once: nothing waits for the other.
    std::string large(1 << 20, 'x');
    large[12345] = '\0';
    const ProgramOutput through = runAndRead({helper, "cat"}, large, 2 << 20);
    EXPECT_EQ(through.exitCode, 0);
    EXPECT_EQ(through.output, large);

    // A program that reads none of its input ends the run normally.
    EXPECT_EQ(runAndRead({helper, "exit", "0"}, large).exitCode, 0);
    // Output beyond the limit is read and dropped.
    EXPECT_EQ(runAndRead({helper, "cat"}, large, 1000).output.size(), 1000u);
    EXPECT_EQ(runAndRead({"C:\\nonexistent\\program.exe"}).exitCode, startFailed);
    EXPECT_EQ(runAndRead({}).exitCode, startFailed);
}

// A program that hangs ends at the time limit, or as soon as the caller stops, with what it
// started; one that ends in time gives its code and output as runAndRead does.
TEST(platformWindowsProcess, RunBoundedEndsAHungProgramAndWhatItStarted) {
    const BoundedOutput quick = runBounded({helperProgram(), "streams"}, 10000, {});
    EXPECT_FALSE(quick.cutShort);
    EXPECT_EQ(quick.run.exitCode, 4);
    EXPECT_EQ(quick.run.output, "out\n");
    EXPECT_EQ(quick.run.errors, "err\n");
    EXPECT_EQ(runBounded({"C:\\nonexistent\\program.exe"}, 1000, {}).run.exitCode, startFailed);

    const struct {
        const char* what;
        const char* mode;
        int limitMs;
        bool stopSoon;
    } cases[] = {
        {"a child that keeps the outputs open", "keep-outputs", 1500, false},
        {"outputs closed, still running", "close-outputs", 500, false},
        {"stopped by the caller", "keep-outputs", 60000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = Clock::now();
        std::function<bool()> stop;
        if (c.stopSoon)
            stop = [started] { return Clock::now() - started > std::chrono::milliseconds(1500); };
        // The bare name: runBounded looks beside the running program.
        const BoundedOutput hung =
            runBounded({"quillar_platform_helper.exe", c.mode}, c.limitMs, stop);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
        EXPECT_TRUE(hung.cutShort);
        EXPECT_EQ(hung.run.exitCode, 9);
        // The child it started (when it started one) ended with it.
        const int startedChild = std::atoi(hung.run.output.c_str());
        EXPECT_TRUE(startedChild == 0 || endsWithin(startedChild, 5000)) << startedChild;
    }
}

TEST(platformWindowsProcess, FindsAndKillsThisUsersProcessByImageName) {
    const quillar::testing::TemporaryFolder folder;
    const fs::path program = folder / "QuillarLongProgramNameSleeper.exe";
    fs::copy_file(quillar::testing::fromUtf8(helperProgram()), program);

    auto child = spawnHidden({quillar::testing::utf8(program), "sleep", "30000"});
    ASSERT_NE(child, nullptr);
    const auto has = [&](const std::vector<int>& ids) {
        return std::find(ids.begin(), ids.end(), child->pid()) != ids.end();
    };
    EXPECT_TRUE(has(findProcessesByImage("QuillarLongProgramNameSleeper.exe", false)));
    EXPECT_TRUE(has(findProcessesByImage("quillarlongprogramnamesleeper.EXE", true)));
    EXPECT_FALSE(has(findProcessesByImage("quillarlongprogramnamesleeper.exe", false)));
    EXPECT_FALSE(has(findProcessesByImage("QuillarLongProgramNameSleeper", false)));

    EXPECT_TRUE(killProcessId(child->pid()));
    EXPECT_EQ(child->wait(), 9);
    EXPECT_FALSE(has(findProcessesByImage("QuillarLongProgramNameSleeper.exe", false)));
    EXPECT_FALSE(killProcessId(0));
}

TEST(platformWindowsProcess, EndChildProcessesEndsEachChildAndWhatItStarted) {
    auto sleeper = spawnHidden({helperProgram(), "sleep", "30000"});
    ASSERT_NE(sleeper, nullptr);
    // This child starts one of its own and writes that one's id into a file.
    const quillar::testing::TemporaryFolder folder;
    const fs::path idFile = folder / "grandchild";
    auto parent = spawnHidden({helperProgram(), "keep-outputs", quillar::testing::utf8(idFile)});
    ASSERT_NE(parent, nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(idFile) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(idFile);
    int grandchild = 0;
    ASSERT_TRUE(in >> grandchild) << "the child started none of its own";

    EXPECT_EQ(endChildProcesses(), 2);
    EXPECT_EQ(sleeper->wait(), 1);
    EXPECT_EQ(parent->wait(), 1);
    EXPECT_TRUE(endsWithin(grandchild, 5000));
    EXPECT_EQ(endChildProcesses(), 0);
}

TEST(platformWindowsProcess, DeleteOwnProgramFileRemovesItOnceTheProgramEnded) {
    const quillar::testing::TemporaryFolder folder;
    const fs::path program = folder / "quillar-deletes-itself.exe";
    fs::copy_file(quillar::testing::fromUtf8(helperProgram()), program);
    EXPECT_EQ(startHidden({quillar::testing::utf8(program), "delete-self"}, true), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (fs::exists(program) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(program));
}

TEST(platformWindowsProcess, IdsAndProgramFileAreThoseOfThisProcess) {
    std::uint32_t other = 0;
    std::thread([&] { other = threadId(); }).join();
    EXPECT_NE(other, threadId());
    EXPECT_EQ(processId(), ::GetCurrentProcessId());
    const std::string file = executableFile();
    EXPECT_EQ(file.substr(0, file.rfind('\\')), executePath());
    EXPECT_EQ(quillar::testing::fromUtf8(file).filename(), "test_platform_windows.exe");
    EXPECT_EQ(raiseOpenFileLimit(100000), 100000u);
}

// ---- named mutexes ----

std::string uniqueName(const char* what) {
    return std::string("QuillarTest") + what + std::to_string(::GetCurrentProcessId());
}

// Starts the helper holding the mutex and waits until it holds it.
std::unique_ptr<ChildProcess> holdInHelper(const std::string& name, int holdMs) {
    const std::wstring event = L"QuillarTestHeld" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    auto child = spawnHidden({helperProgram(), "hold-mutex", name, std::to_string(holdMs),
                              std::string(event.begin(), event.end())});
    const bool holds = child && ::WaitForSingleObject(held, 10000) == WAIT_OBJECT_0;
    ::CloseHandle(held);
    return holds ? std::move(child) : nullptr;
}

TEST(platformWindowsNamedMutex, HeldByAnotherProcessUntilItGivesItBack) {
    const std::string name = uniqueName("Held");
    auto holder = holdInHelper(name, 1500);
    ASSERT_NE(holder, nullptr);
    MutexRefusal why = MutexRefusal::none;
    EXPECT_EQ(takeNamedMutex(name, 0, &why), nullptr);
    EXPECT_EQ(why, MutexRefusal::held);
    // Waiting long enough gets it once the holder gives it back.
    const auto started = Clock::now();
    auto mutex = takeNamedMutex(name, 10000, &why);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(why, MutexRefusal::none);
    EXPECT_GT(Clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(holder->wait(), 0);

    // Held here: refused to another thread, and to the holding thread itself (which Windows
    // would let take it again), after the time it was given.
    std::thread([&] { EXPECT_EQ(takeNamedMutex(name, 0), nullptr); }).join();
    const auto asked = Clock::now();
    EXPECT_EQ(takeNamedMutex(name, 200, &why), nullptr);
    EXPECT_EQ(why, MutexRefusal::held);
    EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(190));
    mutex.reset();
    std::thread([&] { EXPECT_NE(takeNamedMutex(name, 0), nullptr); }).join();
}

// A mutex lives while anyone has it open: here the test keeps it open (as a waiting process
// does) while its holder dies.
TEST(platformWindowsNamedMutex, AbandonedByADeadHolderIsRefusedOnceAsHeld) {
    const std::string name = uniqueName("Abandoned");
    auto holder = holdInHelper(name, -1000);
    ASSERT_NE(holder, nullptr);
    const std::string kernelName = userName() + "_" + name;
    const HANDLE kept = ::OpenMutexW(SYNCHRONIZE, FALSE,
                                     std::wstring(kernelName.begin(), kernelName.end()).c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(holder->wait(), 0);
    MutexRefusal why = MutexRefusal::none;
    EXPECT_EQ(takeNamedMutex(name, 1000, &why), nullptr);
    EXPECT_EQ(why, MutexRefusal::held);
    EXPECT_NE(takeNamedMutex(name, 0, &why), nullptr);
    EXPECT_EQ(why, MutexRefusal::none);
    ::CloseHandle(kept);
}

TEST(platformWindowsNamedMutex, IsTheUsersOwnAndEveryNameIsItsOwn) {
    const std::string name = uniqueName("Own");
    auto mutex = takeNamedMutex(name, 0);
    ASSERT_NE(mutex, nullptr);
    // The kernel object is "<user>_<name>", and only this user may open it.
    const std::string kernelName = userName() + "_" + name;
    const HANDLE object = ::OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE,
                                       std::wstring(kernelName.begin(), kernelName.end()).c_str());
    ASSERT_NE(object, nullptr);
    const quillar::testing::Security security =
        quillar::testing::securityOf(object, SE_KERNEL_OBJECT);
    ::CloseHandle(object);
    EXPECT_TRUE(security.privateToUs());
    EXPECT_EQ(security.granted, std::vector<std::wstring>{quillar::testing::ourSid()});

    // A backslash would name another namespace; escaped, it stays a name of its own, apart
    // from the name its escape spells.
    auto slashed = takeNamedMutex(name + "\\x", 0);
    EXPECT_NE(slashed, nullptr);
    EXPECT_NE(takeNamedMutex(name + "%5Cx", 0), nullptr);
    EXPECT_EQ(takeNamedMutex(name + "\\x", 0), nullptr);
}

} // namespace
