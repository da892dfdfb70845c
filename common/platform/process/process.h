// Starting, finding and ending processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillar::platform {

std::uint32_t processId() noexcept;
std::uint32_t threadId() noexcept;
// The effective user id of this process. On Windows the relative id of its user (the last number
// of the token user's security identifier).
std::uint32_t userId() noexcept;

// Exit code of a finished child: its own code for a normal exit, 9 for SIGKILL (a forced
// termination), the negative signal number for any other fatal signal. On Windows the process's
// exit code as a signed number: a forced termination here gives 9 as well, and a crash its
// exception code, which reads negative (0xC0000005 is -1073741819).
inline constexpr int startFailed = -1000;

// A started child. Its exit code follows the rule above. A child dropped without being waited
// for is reaped in the background, so it never lingers as a zombie.
class ChildProcess {
  public:
    explicit ChildProcess(int pid) noexcept : pid_(pid) {}
#ifdef _WIN32
    // On Windows the child is held by its process handle, which this object then owns.
    ChildProcess(int pid, void* handle) noexcept : pid_(pid), handle_(handle) {}
#endif
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const noexcept {
        return pid_;
    }
    // Blocks until the child ends.
    int wait();
    // The exit code once the child has ended, without blocking.
    std::optional<int> exitCodeIfEnded();
    // Waits at most that long for the child's end; its exit code, or nothing while it runs.
    std::optional<int> waitFor(int timeoutMs);
    // SIGKILL; false once the child has been waited for.
    bool kill() noexcept;

  private:
    int pid_;
    std::optional<int> exitCode_;
#ifdef _WIN32
    void* handle_ = nullptr;
#endif
};

// Starts a program hidden (see startHidden); null when it could not be started.
std::unique_ptr<ChildProcess> spawnHidden(const std::vector<std::string>& argv);

// Starts a program hidden (standard input and output on /dev/null, nothing inherited but the
// environment). argv[0] without a folder is looked up in the running program's own folder,
// never on PATH. With wait, returns its exit code (see above); without, 0 once it started.
// startFailed when it could not be started.
int startHidden(const std::vector<std::string>& argv, bool wait);

// Runs the program (argv[0] a full path, no shell) with the input text on its standard input,
// waits, and gives its exit code (as above) and what it wrote to standard output and standard
// error, at most maxOutput bytes of each (the rest is read and dropped).
struct ProgramOutput {
    int exitCode = startFailed;
    std::string output;
    std::string errors;
};
ProgramOutput runAndRead(const std::vector<std::string>& argv, const std::string& input = {},
                         std::size_t maxOutput = 1 << 20);

// runAndRead for a program that may hang: it runs in a process group of its own (argv[0]
// without a folder is looked up in the running program's own folder, never on PATH), its
// standard input on /dev/null. When it has not ended within timeoutMs, or stop (asked every
// 100 ms, may be empty) answers true, the whole group is killed, so that a tool it started and
// that hangs ends with it; cutShort then tells so, and the exit code is the kill's (9).
struct BoundedOutput {
    ProgramOutput run;
    bool cutShort = false;
};
BoundedOutput runBounded(const std::vector<std::string>& argv, int timeoutMs,
                         const std::function<bool()>& stop, std::size_t maxOutput = 1 << 20);

// Runs a command line through /bin/sh -c and waits; exit code as above.
int runShell(const std::string& commandLine);

// The program's arguments, its own name first, in UTF-8. On Windows they are read from the
// wide command line: main's argv holds them in the ANSI code page, which loses every character
// beyond it.
std::vector<std::string> programArguments(int argc, char** argv);

// Splits a command line into arguments: blanks separate, double quotes group.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// Ids of this user's processes whose program file name (of /proc/<pid>/exe) equals the given
// name; letter case counts unless ignoreCase.
std::vector<int> findProcessesByImage(const std::string& imageName, bool ignoreCase);

// Sends SIGKILL to one of this user's processes. False when it is not ours or already gone.
bool killProcessId(int pid);

// Asks every child process of this one to end (SIGTERM), with the whole process group of a
// child that leads its own (a dialog program and what it started). The number of children asked.
int endChildProcesses();

// Raises this process's limit of open files towards wanted, as far as its hard limit allows;
// the limit in force afterwards.
std::uint64_t raiseOpenFileLimit(std::uint64_t wanted);

// Removes the running program's own file (called just before exit).
bool deleteOwnProgramFile();

// Ends the process at once with that exit code: no destructors, no handlers, nothing flushed.
[[noreturn]] void endProcess(int code);

// On Windows:
// - Programs start with CreateProcessW without a window or console of their own (DETACHED_PROCESS,
//   SW_HIDE); their standard streams are NUL or our pipes, and no other handle passes to them.
//   A name without a folder is the file of that name in the running program's folder (no
//   ".exe" is added; the name is the file's).
// - runBounded's process group is a job object: a kill ends the program and all it started.
// - runShell runs "<system folder>\cmd.exe /d /s /c <command line>".
// - findProcessesByImage compares the image names of the process snapshot (Toolhelp) of this
//   user's processes (their tokens' user is ours); killProcessId ends one of them with 9.
// - endChildProcesses ends (exit code 1) every child and what it started, as Windows has no
//   request to end that every program hears.
// - raiseOpenFileLimit gives wanted: Windows sets no such limit on handles or sockets.
// - deleteOwnProgramFile cannot remove a running program's file: it starts a hidden command
//   interpreter that removes it about two seconds later, once the program has ended; true when
//   that started.

} // namespace quillar::platform
