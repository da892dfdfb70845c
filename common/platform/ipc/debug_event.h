// The session's debug-mode event: a named signal that one program pulses and others wait for.
#pragma once

#include <memory>
#include <string>

namespace quillar::platform {

class DebugEvent {
  public:
    virtual ~DebugEvent() = default;
    DebugEvent() = default;
    DebugEvent(const DebugEvent&) = delete;
    DebugEvent& operator=(const DebugEvent&) = delete;

    // Wakes every waiter. Pulses that arrive while a waiter is busy are kept for its next wait.
    virtual bool pulse() = 0;
    // Waits up to timeoutMs for a pulse; true when one arrived.
    virtual bool wait(int timeoutMs) = 0;
};

// Opens the event of this name in the user's IPC folder; with create, makes it when missing.
// Null when it does not exist (and create is false) or the facility failed; errorNumber then
// holds the system's error number.
// On Windows the event lives in the session's namespace under the user's security identifier
// while some program holds it open, and errorNumber is a Windows error code
// (ERROR_FILE_NOT_FOUND when it does not exist).
std::unique_ptr<DebugEvent> openNamedEvent(const std::string& name, bool create, int& errorNumber);

} // namespace quillar::platform
