// The process's last moments: handlers for the signals of a crash, which hand the crashing
// thread's state to one filter and then let the process end as the crash would have ended it.
#pragma once

namespace quillar::platform {

// What the handler hands to the filter: the signal and the state of the thread that got it.
// On Windows: signal is the exception code, signalInfo none, threadState the crash's
// EXCEPTION_POINTERS, and thread the id of the thread that crashed.
struct CrashContext {
    int signal = 0;                    // 0 for a dump made without a crash
    const void* signalInfo = nullptr;  // the system's siginfo_t, when there was a signal
    const void* threadState = nullptr; // the system's ucontext_t of the crashing thread
#ifdef _WIN32
    unsigned long thread = 0; // 0: the calling thread
#endif
};

// Runs in the signal handler, on the crashing thread and its alternate stack: only
// async-signal-safe work (no allocation, no locks, no stdio).
using CrashFilter = void (*)(const CrashContext& context);

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. They run on an alternate
// stack (the calling thread gets one here, others through ensureCrashStack), call the filter
// once for the first crash of the process, then end the process with the crash's own signal,
// so its exit status stays that of the crash. The system's own core dump is turned off for
// that end: it would hold the whole memory. A crash inside the filter ends the process at
// once; a filter still busy after the time limit is cut short the same way; a crash on a
// second thread waits for the first one's end. False when a handler could not be installed.
//
// On Windows an unhandled-exception filter takes the place of the signal handlers, and abort()
// raises the exception STATUS_FATAL_APP_EXIT (0x40000015) so that it reaches the filter too. The filter
// runs on a thread made for it here, while the crashing thread waits for it (at most the time
// limit): so a crash that used up its thread's stack still gets its dump. The process then ends
// with the exception code as its exit status. An exception inside the filter ends the process
// at once with that exception's code.
bool installCrashHandlers(CrashFilter filter, unsigned timeLimitSeconds);

// Changes the time limit of a filter that has not started yet.
void setCrashTimeLimit(unsigned seconds) noexcept;

// Gives the calling thread its own alternate signal stack, once, so that a stack overflow on it
// still reaches the handler. It is released when the thread ends. On Windows: stack room kept
// back for the exception handling of a stack overflow (SetThreadStackGuarantee).
void ensureCrashStack() noexcept;

} // namespace quillar::platform
