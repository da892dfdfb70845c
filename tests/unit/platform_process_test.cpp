// Starting, finding and killing processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/files/folders.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using namespace quillar::platform;

namespace {

// Starts real shells and small system programs and checks what each way of starting them reports:
// the exit code, the captured outputs, and whether the run was cut short. The codes follow one
// scheme throughout: a normal end gives the program's own code, SIGKILL gives 9, the other signals
// tried here give their negative number, and a program that cannot start gives startFailed. The
// tests share no state, and those that need a file or a child make their own. Only the splitting
// of command lines runs on Windows too.
TEST(platformProcess, StartHiddenReportsHowTheChildEnded) {
#ifdef _WIN32
    GTEST_SKIP() << "runs Linux programs (/bin/sh, /bin/cat, /bin/sleep) and reads /proc; the "
                    "Windows forms are tested in tests/windows/platform";
#endif
    const struct {
        std::vector<std::string> argv;
        int expected;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 9},
        {{"/bin/sh", "-c", "kill -SEGV $$"}, -11},
        {{"/bin/sh", "-c", "kill -TERM $$"}, -15},
        {{"/nonexistent/program"}, startFailed},
        // A bare name is looked up beside the running program only, never on PATH.
        {{"sh", "-c", "exit 0"}, startFailed},
        {{}, startFailed},
    };
    // The empty command has no last argument to name in the message, hence the test before back().
    for (const auto& c : cases)
        EXPECT_EQ(startHidden(c.argv, true), c.expected) << (c.argv.empty() ? "" : c.argv.back());
    EXPECT_EQ(runShell("exit 7"), 7);
}

TEST(platformProcess, ChildSeesNullStreamsAndNoInheritedFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "runs Linux programs (/bin/sh, /bin/cat, /bin/sleep) and reads /proc; the "
                    "Windows forms are tested in tests/windows/platform";
#endif
    // An ordinary stdio file has no close-on-exec flag; the child must still not get it.
    std::FILE* open = std::fopen("/proc/self/status", "r");
    ASSERT_NE(open, nullptr);
    const std::string fd = std::to_string(fileno(open));
    // The exit code tells which check failed: 1 for the inherited file, 2 for the input, 3 for the
    // output. The output is looked up through $$, the shell, because readlink's own output is the
    // pipe of the command substitution; its input is still the one it got from the shell.
    EXPECT_EQ(runShell("[ -e /proc/self/fd/" + fd +
                       " ] && exit 1; "
                       "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || exit 2; "
                       "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 3; exit 0"),
              0);
    // Closed only after the run, since the descriptor has to be open in this process while the
    // child starts.
    std::fclose(open);
}

TEST(platformProcess, RunAndReadFeedsInputAndKeepsBothOutputs) {
#ifdef _WIN32
    GTEST_SKIP() << "runs Linux programs (/bin/sh, /bin/cat, /bin/sleep) and reads /proc; the "
                    "Windows forms are tested in tests/windows/platform";
#endif
    // cat ends only at the end of its input, so an exit code at all shows that the pipe is closed
    // after the last byte.
    const ProgramOutput echoed = runAndRead({"/bin/cat"}, "line one\nline two\n");
    EXPECT_EQ(echoed.exitCode, 0);
    EXPECT_EQ(echoed.output, "line one\nline two\n");
    EXPECT_EQ(echoed.errors, "");

    const ProgramOutput split = runAndRead({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"});
    EXPECT_EQ(split.exitCode, 4);
    EXPECT_EQ(split.output, "out\n");
    EXPECT_EQ(split.errors, "err\n");

    // More input than any pipe holds, both ways at once: nothing waits for the other.
    const std::string large(1 << 20, 'x');
    // The limit of 2 MiB lies above the 1 MiB sent, so nothing may be dropped here.
    const ProgramOutput through = runAndRead({"/bin/cat"}, large, 2 << 20);
    EXPECT_EQ(through.exitCode, 0);
    EXPECT_EQ(through.output.size(), large.size());

    // A program that reads none of its input ends the run normally (no SIGPIPE here).
    EXPECT_EQ(runAndRead({"/bin/true"}, large).exitCode, 0);
    // Output beyond the limit is read and dropped.
    EXPECT_EQ(runAndRead({"/bin/cat"}, large, 1000).output.size(), 1000u);
    // With no result from a program, the failed start is reported in exitCode, for an empty
    // command as well.
    EXPECT_EQ(runAndRead({"/nonexistent/program"}).exitCode, startFailed);
    EXPECT_EQ(runAndRead({}).exitCode, startFailed);
}

// A program that hangs ends at the time limit, or as soon as the caller stops, with the tools it
// started; one that ends in time gives its code and output as runAndRead does.
TEST(platformProcess, RunBoundedEndsAHungProgramAndWhatItStarted) {
#ifdef _WIN32
    GTEST_SKIP() << "runs Linux programs (/bin/sh, /bin/cat, /bin/sleep) and reads /proc; the "
                    "Windows forms are tested in tests/windows/platform";
#endif
    // The empty function means that no caller stops the run, so only the time limit could cut it
    // short.
    const BoundedOutput quick =
        runBounded({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, 5000, {});
    EXPECT_FALSE(quick.cutShort);
    EXPECT_EQ(quick.run.exitCode, 4);
    EXPECT_EQ(quick.run.output, "out\n");
    EXPECT_EQ(quick.run.errors, "err\n");
    EXPECT_EQ(runBounded({"/nonexistent/program"}, 1000, {}).run.exitCode, startFailed);

    using Clock = std::chrono::steady_clock;
    // In the first row the shell waits for a background sleep that holds the outputs open, and
    // prints its process id. In the second the outputs close at once while the program goes on, so
    // their end must not be taken for the program's end. In the third the limit of 60 seconds lies
    // beyond the 5 seconds allowed below, so only the stop function can end it in time.
    const struct {
        const char* what;
        const char* script;
        int limitMs;
        bool stopSoon;
    } cases[] = {
        {"a tool that keeps the outputs open", "sleep 30 & echo $!; wait", 300, false},
        {"outputs closed, still running", "exec sleep 30 >/dev/null 2>&1", 300, false},
        {"stopped by the caller", "sleep 30 & echo $!; wait", 60000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = Clock::now();
        std::function<bool()> stop;
        if (c.stopSoon)
            stop = [started] { return Clock::now() - started > std::chrono::milliseconds(200); };
        const BoundedOutput hung = runBounded({"/bin/sh", "-c", c.script}, c.limitMs, stop);
        // Well below the 30 seconds of the sleep, so a run that waited for it to finish would
        // fail.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        EXPECT_TRUE(hung.cutShort);
        EXPECT_EQ(hung.run.exitCode, 9);
        // The second row prints nothing, so atoi gives 0 and there is no tool to look for.
        if (const int tool = std::atoi(hung.run.output.c_str()); tool > 0) {
            // Gone, or a zombie its new parent has not reaped yet.
            const auto runs = [tool] {
                // The file starts with the id, the name in brackets and the state letter. Reading
                // by blanks works because "sleep" has none in it, and a file that is gone fails
                // the read and counts as not running.
                std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
                std::string pid, name, state;
                return stat >> pid >> name >> state && state != "Z";
            };
            // Up to 250 waits of 20 ms, about 5 seconds, because the tool may disappear a little
            // after runBounded returns.
            for (int tries = 0; tries < 250 && runs(); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(runs()) << "the tool it started still runs";
        }
    }
}

TEST(platformProcess, SplitCommandLine) {
    // Quotes join blanks into one argument and are dropped, also in the middle of a word: a"b c"d
    // gives "ab cd". An empty pair still makes an argument, and a quote left open runs to the end
    // of the line.
    const struct {
        std::string line;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  prog   -start  ", {"prog", "-start"}},
        {"\"/my folder/prog\" -x", {"/my folder/prog", "-x"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"\"\" x", {"", "x"}},
        {"\"unterminated quote", {"unterminated quote"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.expected) << c.line;
}

TEST(platformProcess, FindsAChildByItsLongProgramNameAndKillsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "runs Linux programs (/bin/sh, /bin/cat, /bin/sleep) and reads /proc; the "
                    "Windows forms are tested in tests/windows/platform";
#endif
    // Longer than the 15 characters the kernel keeps as the process name.
    const fs::path folder =
        fs::temp_directory_path() / ("quillar-find-" + std::to_string(processId()));
    fs::create_directories(folder);
    const fs::path program = folder / "QuillarLongProgramNameSleeper";
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);

    // The 30 seconds bound the child's life should the test end before it kills it.
    auto child = spawnHidden({program.string(), "30"});
    ASSERT_NE(child, nullptr);
    // Looks for this child among the ids instead of comparing the whole list, since other
    // processes may run under the same name.
    const auto has = [&](const std::vector<int>& ids) {
        return std::find(ids.begin(), ids.end(), child->pid()) != ids.end();
    };
    EXPECT_TRUE(has(findProcessesByImage("QuillarLongProgramNameSleeper", false)));
    // The second argument switches to a comparison that ignores case; without it the lower-case
    // name finds nothing.
    EXPECT_TRUE(has(findProcessesByImage("quillarlongprogramnamesleeper", true)));
    EXPECT_FALSE(has(findProcessesByImage("quillarlongprogramnamesleeper", false)));
    // The beginning of the name, here 17 characters, is not enough: the whole name has to match.
    EXPECT_FALSE(has(findProcessesByImage("QuillarLongProgra", false)));

    // A program file removed while it runs is still found by its name.
    fs::remove(program);
    // Linux now adds " (deleted)" to the target of the process's exe link, so a name taken from
    // there has to lose it.
    EXPECT_TRUE(has(findProcessesByImage("QuillarLongProgramNameSleeper", false)));

    EXPECT_TRUE(killProcessId(child->pid()));
    // The wait also reaps the child. Before it the id would still belong to a zombie, which
    // accepts a signal, so the second kill can fail only after this line.
    EXPECT_EQ(child->wait(), 9);
    EXPECT_FALSE(killProcessId(child->pid()));
    fs::remove_all(folder);
}

TEST(platformProcess, IdsAreThoseOfThisProcessAndThread) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process's main thread has an id of its own, not the process's; "
                    "tested in tests/windows/platform";
#endif
    const std::uint32_t mainThread = threadId();
    // On Linux the first thread's id equals the process id, so this holds only while the test runs
    // on the main thread.
    EXPECT_EQ(mainThread, processId());
    std::uint32_t other = 0;
    std::thread([&] { other = threadId(); }).join();
    EXPECT_NE(other, mainThread);
    EXPECT_FALSE(executePath().empty());
    // executePath is the folder of the running program, without a slash at the end.
    EXPECT_EQ(fs::path(executableFile()).parent_path().string(), executePath());
}

} // namespace
