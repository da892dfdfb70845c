// The crash dump's other threads, stopped while the dump is written.
//
// Each other thread is sent a signal whose handler copies the thread's registers into a slot and
// then waits until the dump is written, so that its stack stays as the registers describe it.
// A thread that blocks the signal, or does not answer within a moment, is left out.
#include "platform/crash/crash_dump_parts_linux.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

namespace quillar::platform::crash::detail {

namespace {

constexpr std::size_t maxThreads = 512;
constexpr int answerWaitMilliseconds = 500;

} // namespace

ThreadSlot threads[maxThreads];
std::size_t threadCount = 0;

unsigned long ownFsBase() noexcept {
    unsigned long base = 0;
#if defined(__x86_64__)
    ::syscall(SYS_arch_prctl, ARCH_GET_FS, &base);
#endif
    return base;
}

void copyFloating(const ucontext_t& state, unsigned char* to, bool& copied) noexcept {
    copied = false;
#if defined(__x86_64__)
    if (state.uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(user_fpregs_struct) == 512);
        std::memcpy(to, state.uc_mcontext.fpregs, 512);
        copied = true;
    }
#else
    (void)state;
    (void)to;
#endif
}

namespace {

std::atomic<bool> released{true};

int captureSignal() noexcept {
    return SIGRTMAX - 2;
}

void onCapture(int, siginfo_t*, void* raw) {
    const int self = threadId();
    for (std::size_t i = 0; i < threadCount; ++i) {
        ThreadSlot& slot = threads[i];
        if (slot.thread.load() != self || slot.ready.load())
            continue;
        const auto* state = static_cast<const ucontext_t*>(raw);
        std::memcpy(&slot.state, state, sizeof slot.state);
        copyFloating(*state, slot.floating, slot.hasFloating);
        slot.fsBase = ownFsBase();
        slot.ready.store(true);
        while (!released.load())
            pauseMilliseconds(1);
        return;
    }
}

} // namespace

// Stops every other thread of the process in the capture handler.
void captureThreads() noexcept {
    threadCount = 0;
    released.store(false);
    struct sigaction action {};
    action.sa_sigaction = onCapture;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(captureSignal(), &action, nullptr) != 0)
        return;
    const int self = threadId();
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return;
    forEachEntry(tasks, [self](const DirectoryEntry& entry) {
        int thread = 0;
        const char* digit = entry.name;
        for (; *digit >= '0' && *digit <= '9'; ++digit)
            thread = thread * 10 + (*digit - '0');
        if (*digit != '\0' || thread <= 0 || thread == self || threadCount == maxThreads)
            return;
        ThreadSlot& slot = threads[threadCount++];
        slot.ready.store(false);
        slot.thread.store(thread);
    });
    ::close(tasks);
    const int process = ::getpid();
    for (std::size_t i = 0; i < threadCount; ++i)
        if (::syscall(SYS_tgkill, process, threads[i].thread.load(), captureSignal()) != 0)
            threads[i].thread.store(0);
    for (int waited = 0; waited < answerWaitMilliseconds; ++waited) {
        bool all = true;
        for (std::size_t i = 0; i < threadCount && all; ++i)
            all = threads[i].thread.load() == 0 || threads[i].ready.load();
        if (all)
            break;
        pauseMilliseconds(1);
    }
}

// Lets the captured threads go on (when the process is not ending anyway). The capture handler
// stays installed: a thread that answers late returns at once.
void releaseThreads() noexcept {
    released.store(true);
}

} // namespace quillar::platform::crash::detail
