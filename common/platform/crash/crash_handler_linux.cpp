// Crash signals: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack.
#include "platform/crash/crash_handler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillar::platform {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The handler keeps its big buffers outside the stack; this is room for its frames and the
// system's signal frame with the full register state.
constexpr std::size_t crashStackSize = 128 * 1024;

std::atomic<CrashFilter> installedFilter{nullptr};
std::atomic<unsigned> timeLimit{30};
std::atomic<int> crashingThread{0};
std::atomic<int> crashSignal{0};

int threadId() noexcept {
    return static_cast<int>(::syscall(SYS_gettid));
}

// Lets the crash's own signal end the process: the default action, sent to this thread. While
// the handler runs the signal is blocked, so it arrives as the handler returns (a fault would
// come back anyway when the instruction runs again; abort's signal or a sent one would not).
void endWith(int signal) noexcept {
    // The system's core file would hold the whole memory, heap and all.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), threadId(), signal);
}

void pauseBriefly() noexcept {
    const timespec pause{0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// The filter ran out of time: end the process on this thread with the crash's signal.
void onTimeLimit(int) {
    const int signal = crashSignal.load();
    if (signal == 0)
        return;
    endWith(signal);
    sigset_t unblock;
    ::sigemptyset(&unblock);
    ::sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void onCrash(int signal, siginfo_t* info, void* threadState) {
    const int self = threadId();
    int expected = 0;
    if (!crashingThread.compare_exchange_strong(expected, self)) {
        // Another thread is writing the dump and will end the process; one that never does is
        // cut short by its time limit. This thread's own second crash ends at once.
        if (expected != self) {
            const unsigned limit = timeLimit.load();
            for (unsigned step = 0; step < 10 * limit + 50; ++step)
                pauseBriefly();
        }
        endWith(signal);
        return;
    }
    crashSignal.store(signal);
    struct sigaction alarmAction {};
    alarmAction.sa_handler = onTimeLimit;
    ::sigemptyset(&alarmAction.sa_mask);
    ::sigaction(SIGALRM, &alarmAction, nullptr);
    ::alarm(std::max(1U, timeLimit.load()));

    if (const CrashFilter filter = installedFilter.load(); filter != nullptr) {
        CrashContext context;
        context.signal = signal;
        context.signalInfo = info;
        context.threadState = threadState;
        filter(context);
    }
    ::alarm(0);
    endWith(signal);
}

// One thread's alternate stack, with a guard page below it.
struct CrashStack {
    void* mapping = nullptr;
    std::size_t length = 0;

    void make() noexcept {
        const long page = ::sysconf(_SC_PAGESIZE);
        length = crashStackSize + static_cast<std::size_t>(page);
        void* memory =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        ::mprotect(memory, static_cast<std::size_t>(page), PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(memory) + page;
        stack.ss_size = crashStackSize;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, length);
            return;
        }
        mapping = memory;
    }

    ~CrashStack() {
        if (mapping == nullptr)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(mapping, length);
    }
};

} // namespace

void ensureCrashStack() noexcept {
    thread_local CrashStack stack;
    if (stack.mapping != nullptr)
        return;
    stack_t current{};
    // A thread that set up its own alternate stack keeps it.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    stack.make();
}

void setCrashTimeLimit(unsigned seconds) noexcept {
    timeLimit.store(std::max(1U, seconds));
}

bool installCrashHandlers(CrashFilter filter, unsigned timeLimitSeconds) {
    setCrashTimeLimit(timeLimitSeconds);
    installedFilter.store(filter);
    ensureCrashStack();
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A crash of another kind inside the handler ends the process instead of nesting.
    ::sigemptyset(&action.sa_mask);
    for (const int signal : crashSignals)
        ::sigaddset(&action.sa_mask, signal);
    bool installed = true;
    for (const int signal : crashSignals)
        installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
    return installed;
}

} // namespace quillar::platform
