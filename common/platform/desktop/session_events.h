// Lock, unlock and active/inactive changes of the user's own desktop session, read from the
// session manager on the system bus. Meant to be polled together with other descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quillar::platform {

class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    SessionEvents() = default;
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;

    // Descriptor and poll() events to wait for.
    virtual int fd() const = 0;
    virtual short pollEvents() const = 0;
    // Milliseconds until the connection needs attention even without input; -1 for none.
    virtual int timeoutMs() const = 0;

    // Handles whatever arrived and appends the event codes (sessionLock, sessionUnlock,
    // sessionConsoleDisconnect, sessionConsoleConnect) in order. False once the connection
    // is lost; no events come after that.
    virtual bool process(std::vector<std::uint64_t>& codes) = 0;
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and watches the session of
// $XDG_SESSION_ID, else the session of this process. Null without a bus or session manager.
std::unique_ptr<SessionEvents> openSessionEvents();

} // namespace quillar::platform
