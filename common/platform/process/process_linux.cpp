// Processes on Linux: posix_spawn, waitpid, /proc and kill(2).
#include "platform/process/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"

extern char** environ;

namespace quillar::platform {
namespace {

int exitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGKILL ? 9 : -WTERMSIG(status);
    return startFailed;
}

// The exit code; nothing while the child still runs (only without block).
std::optional<int> reap(int pid, bool block) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done == pid)
            return exitCodeOf(status);
        if (done == 0)
            return std::nullopt;
        if (errno != EINTR)
            return startFailed;
    }
}

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnActions() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnActions() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// Starts the program file with the arguments: standard input, output and error on the
// descriptors (each on /dev/null when negative), nothing else inherited, signals at their
// defaults. The process id, or nothing.
std::optional<pid_t> spawnProgram(const std::string& program, const std::vector<std::string>& argv,
                                  const int (&streams)[3], bool ownGroup = false) {
    SpawnActions spawn;
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0)
            ::posix_spawn_file_actions_adddup2(&spawn.actions, streams[target], target);
        else
            ::posix_spawn_file_actions_addopen(&spawn.actions, target, "/dev/null",
                                               target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Whatever a library opened without close-on-exec must not leak into the child either.
    ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&spawn.attributes, &signals);
    sigfillset(&signals);
    ::posix_spawnattr_setsigdefault(&spawn.attributes, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        ::posix_spawnattr_setpgroup(&spawn.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&spawn.attributes, flags);

    std::vector<char*> arguments;
    for (const auto& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec as the result of posix_spawn itself.
    if (::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, arguments.data(),
                      environ) != 0)
        return std::nullopt;
    return pid;
}

std::string readLink(const std::string& path) {
    char buffer[4096];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

bool ownedByUs(int pid) {
    struct stat info {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 &&
           info.st_uid == ::geteuid();
}

} // namespace

// Every log line carries both ids, and a system call costs more than the rest of the line's
// bookkeeping; so both are kept, and forgotten in the child of a fork.
namespace {
std::atomic<pid_t> cachedProcessId{0};
std::atomic<unsigned> forkGeneration{0};

void forgetIdsAfterFork() {
    cachedProcessId.store(0);
    forkGeneration.fetch_add(1);
}

void watchForks() {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, forgetIdsAfterFork); });
}
} // namespace

std::uint32_t processId() noexcept {
    pid_t pid = cachedProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        watchForks();
        pid = ::getpid();
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(pid);
}

std::uint32_t userId() noexcept {
    return ::geteuid();
}

std::uint32_t threadId() noexcept {
    thread_local pid_t tid = 0;
    thread_local unsigned generation = 0;
    const unsigned current = forkGeneration.load(std::memory_order_relaxed);
    if (tid == 0 || generation != current) {
        watchForks();
        tid = ::gettid();
        generation = current;
    }
    return static_cast<std::uint32_t>(tid);
}

ChildProcess::~ChildProcess() {
    if (exitCode_)
        return;
    std::thread([pid = pid_] { reap(pid, true); }).detach();
}

int ChildProcess::wait() {
    if (!exitCode_)
        exitCode_ = reap(pid_, true);
    return *exitCode_;
}

std::optional<int> ChildProcess::exitCodeIfEnded() {
    if (!exitCode_)
        exitCode_ = reap(pid_, false);
    return exitCode_;
}

std::optional<int> ChildProcess::waitFor(int timeoutMs) {
    if (exitCode_)
        return exitCode_;
    // A process descriptor becomes readable when the child ends; without one (an old kernel),
    // look every 20 ms.
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (const std::optional<int> code = exitCodeIfEnded())
            return code;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return std::nullopt;
        if (process) {
            pollfd ended{process.get(), POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 20)));
        }
    }
}

bool ChildProcess::kill() noexcept {
    // Until it is waited for, the pid stays ours even after the child ended.
    return !exitCode_ && ::kill(pid_, SIGKILL) == 0;
}

std::unique_ptr<ChildProcess> spawnHidden(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty())
        return nullptr;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos)
        program = executePath() + "/" + program; // never a PATH search
    const std::optional<pid_t> pid = spawnProgram(program, argv, {-1, -1, -1});
    if (!pid)
        return nullptr;
    return std::make_unique<ChildProcess>(*pid);
}

int startHidden(const std::vector<std::string>& argv, bool wait) {
    auto child = spawnHidden(argv);
    if (!child)
        return startFailed;
    return wait ? child->wait() : 0;
}

namespace {

// The far ends of the three sockets a child gets as its standard input, output and error, and
// ours.
struct ChildStreams {
    UniqueFd ours[3];
    UniqueFd theirs[3];
    bool open() {
        // Sockets rather than pipes: a program that stops reading its input early gives an
        // error on send, never a SIGPIPE.
        for (int stream = 0; stream < 3; ++stream) {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
                return false;
            ours[stream].reset(ends[0]);
            theirs[stream].reset(ends[1]);
        }
        return true;
    }
};

using Clock = std::chrono::steady_clock;

// Feeds the input and drains both outputs together, so that neither side waits for the other
// with a full buffer, until the child closes them. With a deadline, or a stop test, it gives up
// once the time is up or the test answers true: false then.
bool exchange(UniqueFd (&ours)[3], const std::string& input, std::size_t maxOutput,
              ProgramOutput& result, std::optional<Clock::time_point> deadline,
              const std::function<bool()>& stop) {
    constexpr int stopCheckMs = 100;
    std::size_t fed = 0;
    if (input.empty())
        ours[0].reset();
    std::string* const into[3] = {nullptr, &result.output, &result.errors};
    char buffer[4096];
    while (ours[1] || ours[2]) {
        int waitMs = -1;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
            if (left <= 0 || (stop && stop()))
                return false;
            waitMs = static_cast<int>(std::min<long>(left, stopCheckMs));
        }
        pollfd waits[3];
        for (int stream = 0; stream < 3; ++stream)
            waits[stream] = {ours[stream] ? ours[stream].get() : -1,
                             static_cast<short>(stream == 0 ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(waits, 3, waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ours[0] && waits[0].revents != 0) {
            const ssize_t put = ::send(ours[0].get(), input.data() + fed, input.size() - fed,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0)
                fed += static_cast<std::size_t>(put);
            if (fed == input.size() || (put < 0 && errno != EAGAIN && errno != EINTR))
                ours[0].reset(); // all of it given (the program reads its end), or it stopped
        }
        for (int stream = 1; stream < 3; ++stream) {
            if (!ours[stream] || waits[stream].revents == 0)
                continue;
            const ssize_t got = ::recv(ours[stream].get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                ours[stream].reset();
                continue;
            }
            std::string& text = *into[stream];
            const std::size_t room = maxOutput - std::min(maxOutput, text.size());
            text.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        }
    }
    ours[0].reset();
    return true;
}

} // namespace

ProgramOutput runAndRead(const std::vector<std::string>& argv, const std::string& input,
                         std::size_t maxOutput) {
    ProgramOutput result;
    if (argv.empty() || argv[0].empty())
        return result;
    ChildStreams streams;
    if (!streams.open())
        return result;
    const std::optional<pid_t> pid = spawnProgram(
        argv[0], argv, {streams.theirs[0].get(), streams.theirs[1].get(), streams.theirs[2].get()});
    if (!pid)
        return result;
    for (UniqueFd& end : streams.theirs)
        end.reset();
    ChildProcess child(*pid);
    exchange(streams.ours, input, maxOutput, result, std::nullopt, {});
    result.exitCode = child.wait();
    return result;
}

BoundedOutput runBounded(const std::vector<std::string>& argv, int timeoutMs,
                         const std::function<bool()>& stop, std::size_t maxOutput) {
    BoundedOutput result;
    if (argv.empty() || argv[0].empty())
        return result;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos)
        program = executePath() + "/" + program; // never a PATH search
    ChildStreams streams;
    if (!streams.open())
        return result;
    const std::optional<pid_t> pid =
        spawnProgram(program, argv, {-1, streams.theirs[1].get(), streams.theirs[2].get()}, true);
    if (!pid)
        return result;
    for (UniqueFd& end : streams.theirs)
        end.reset();
    streams.ours[0].reset();
    ChildProcess child(*pid);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    bool ended = exchange(streams.ours, {}, maxOutput, result.run, deadline, stop);
    // Its outputs closed; it may still run (or have left them to a child of its own).
    while (ended && !child.exitCodeIfEnded())
        if (Clock::now() >= deadline || (stop && stop()))
            ended = false;
        else
            child.waitFor(100);
    if (!ended) {
        // The group's id is the leader's, which stays ours until it is waited for.
        ::kill(-*pid, SIGKILL);
        result.cutShort = true;
    }
    result.run.exitCode = child.wait();
    return result;
}

int runShell(const std::string& commandLine) {
    return startHidden({"/bin/sh", "-c", commandLine}, true);
}

std::vector<int> findProcessesByImage(const std::string& imageName, bool ignoreCase) {
    std::vector<int> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return found;
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > 0x3FFFFFFF)
            continue;
        const int id = static_cast<int>(pid);
        if (!ownedByUs(id))
            continue;
        // comm is cut to 15 characters; the program file's name is not.
        std::string image = readLink("/proc/" + std::to_string(id) + "/exe");
        const std::string deleted = " (deleted)";
        if (image.size() > deleted.size() &&
            image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
            image.resize(image.size() - deleted.size());
        const auto slash = image.rfind('/');
        if (slash != std::string::npos &&
            (ignoreCase ? equalsIgnoringCase(image.substr(slash + 1), imageName)
                        : image.substr(slash + 1) == imageName))
            found.push_back(id);
    }
    return found;
}

int endChildProcesses() {
    const pid_t self = ::getpid();
    int asked = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return 0;
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > 0x3FFFFFFF || pid == self)
            continue;
        // "<pid> (<comm>) <state> <ppid> <pgrp> ...": the name may hold blanks and brackets.
        const std::string stat =
            readFileStart("/proc/" + std::to_string(pid) + "/stat", 1024).value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        int group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3 ||
            parent != self)
            continue;
        const auto child = static_cast<pid_t>(pid);
        if (group == child)
            ::kill(-child, SIGTERM);
        ::kill(child, SIGTERM);
        ++asked;
    }
    return asked;
}

bool killProcessId(int pid) {
    if (pid <= 0 || !ownedByUs(pid))
        return false;
    return ::kill(pid, SIGKILL) == 0;
}

std::uint64_t raiseOpenFileLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

bool deleteOwnProgramFile() {
    const std::string file = executableFile();
    return !file.empty() && ::unlink(file.c_str()) == 0;
}

[[noreturn]] void endProcess(int code) {
    ::_exit(code);
}

std::vector<std::string> programArguments(int argc, char** argv) {
    return {argv, argv + argc};
}

} // namespace quillar::platform
