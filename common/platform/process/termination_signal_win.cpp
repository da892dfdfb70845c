// The console's control events (Ctrl+C, Ctrl+Break, the console window closed, the user logging
// off, the system shutting down): the handler, which the system calls on a thread of its own,
// only sets an event; a thread of ours waits for it and calls the program's end.
#include "platform/process/termination_signal.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace quillar::platform {
namespace {

HANDLE requested = nullptr;
std::atomic<bool> installed{false};

BOOL WINAPI onControlEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::SetEvent(requested);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process once this returns: it waits here while the program ends
        // in order, which ends this thread with it (the system's own time limit still holds).
        ::SetEvent(requested);
        ::Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

bool handleTerminationRequests(void (*onRequest)()) {
    if (onRequest == nullptr || installed.exchange(true))
        return false;
    requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (requested == nullptr)
        return false;
    try {
        std::thread([onRequest] {
            if (::WaitForSingleObject(requested, INFINITE) == WAIT_OBJECT_0)
                onRequest();
        }).detach();
    } catch (const std::system_error&) {
        ::CloseHandle(requested);
        requested = nullptr;
        return false;
    }
    // Ctrl+C reaches the handler even when the program that started this one had it ignored
    // (which children inherit), as a signal handler replaces an inherited ignore.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    return ::SetConsoleCtrlHandler(&onControlEvent, TRUE) != FALSE;
}

} // namespace quillar::platform
