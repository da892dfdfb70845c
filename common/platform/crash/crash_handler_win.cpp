// The crash handler on Windows: an unhandled-exception filter that hands the crash to a thread
// made for it at installation. That thread runs the filter; the crashing thread, which may have
// used up its stack, only waits for it, at most the time limit, and then ends the process with
// the exception code, as the crash would have ended it.
#include "platform/crash/crash_handler.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>

namespace quillar::platform {

namespace {

// Stack kept back on each thread for the handling of its stack overflow: enough for the system's
// dispatch of the exception and this file's filter, which hands over and waits.
constexpr ULONG crashStackGuarantee = 64 * 1024;

std::atomic<CrashFilter> installedFilter{nullptr};
std::atomic<unsigned> timeLimit{30};
std::atomic<DWORD> crashingThread{0};
std::atomic<DWORD> filterThread{0};

// The code the system gives a program that ended itself abnormally (abort, std::terminate).
constexpr DWORD abortCode = 0x40000015; // STATUS_FATAL_APP_EXIT

// Made once at installation, never closed: the crash may come at any time until the end.
HANDLE crashStarted = nullptr; // set by the crashing thread
HANDLE crashHandled = nullptr; // set by the filter's thread when the filter returned
// Written by the crashing thread before it sets crashStarted.
CrashContext handedOver;

// Ends the process at once: no thread runs on, and no library hears of the end.
void endWith(DWORD code) noexcept {
    ::TerminateProcess(::GetCurrentProcess(), code);
}

void runFilter() noexcept {
    if (const CrashFilter filter = installedFilter.load(); filter != nullptr)
        filter(handedOver);
}

DWORD WINAPI filterThreadMain(void*) {
    if (::WaitForSingleObject(crashStarted, INFINITE) == WAIT_OBJECT_0) {
        runFilter();
        ::SetEvent(crashHandled);
    }
    return 0;
}

LONG WINAPI onCrash(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers != nullptr && pointers->ExceptionRecord != nullptr
                           ? pointers->ExceptionRecord->ExceptionCode
                           : 0;
    const DWORD self = ::GetCurrentThreadId();
    DWORD expected = 0;
    if (!crashingThread.compare_exchange_strong(expected, self)) {
        // The filter itself crashed, or this thread crashed again while handing over: end at
        // once. Another thread's crash waits for the first one's end, which its time limit
        // bounds.
        if (expected != self && self != filterThread.load())
            ::Sleep((timeLimit.load() + 5) * 1000);
        endWith(code);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    handedOver.signal = static_cast<int>(code);
    handedOver.threadState = pointers;
    handedOver.thread = self;
    if (filterThread.load() != 0 && ::SetEvent(crashStarted))
        ::WaitForSingleObject(crashHandled, timeLimit.load() * 1000);
    else
        runFilter(); // without a thread of its own, on this one and without a time limit
    endWith(code);
    // Should the end not have come, the system's handling ends the process with the same code.
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort() (and std::terminate, which calls it) raises no exception of its own: it becomes one
// here, so that it reaches the filter like any other crash.
void onAbort(int) {
    ::RaiseException(abortCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// The filter's thread and the events it waits on, made once.
void startFilterThread() {
    crashStarted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    crashHandled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (crashStarted == nullptr || crashHandled == nullptr)
        return;
    DWORD id = 0;
    // The dump library needs room: a stack of its own, not the crashing thread's.
    const HANDLE thread = ::CreateThread(nullptr, 1024 * 1024, filterThreadMain, nullptr,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (thread == nullptr)
        return;
    ::CloseHandle(thread);
    filterThread.store(id);
}

} // namespace

void ensureCrashStack() noexcept {
    thread_local bool ensured = false;
    if (ensured)
        return;
    ULONG size = crashStackGuarantee;
    ensured = ::SetThreadStackGuarantee(&size) != FALSE;
}

void setCrashTimeLimit(unsigned seconds) noexcept {
    timeLimit.store(std::max(1U, seconds));
}

bool installCrashHandlers(CrashFilter filter, unsigned timeLimitSeconds) {
    setCrashTimeLimit(timeLimitSeconds);
    installedFilter.store(filter);
    static std::once_flag started;
    std::call_once(started, startFilterThread);
    ensureCrashStack();
    ::SetUnhandledExceptionFilter(onCrash);
    std::signal(SIGABRT, onAbort);
    // Without its thread the filter runs on the crashing thread: not after a stack overflow, and
    // without a time limit.
    return filterThread.load() != 0;
}

} // namespace quillar::platform
