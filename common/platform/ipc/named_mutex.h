// Per-user named mutexes shared between processes. A lock dies with its holder.
#pragma once

#include <memory>
#include <string>

namespace quillar::platform {

class NamedMutex {
  public:
    virtual ~NamedMutex() = default;
    NamedMutex() = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
};

// Why a mutex was not taken.
enum class MutexRefusal { none, held, failed };

// Takes the mutex of this user with the given name ("<user>_<name>"), waiting up to
// timeoutMs milliseconds (0: only if nobody holds it; negative: no limit).
// Null when it could not be taken in time (held) or the facility failed; why says which.
std::unique_ptr<NamedMutex> takeNamedMutex(const std::string& name, int timeoutMs,
                                           MutexRefusal* why = nullptr);

// On Windows the mutex is the kernel object "<user>_<name>" of the session's own namespace,
// made with an access list that lets the user alone in ("\\" and "%" in the name written as
// %5C and %25). It belongs to the thread that took it, which must also drop it; that thread
// is refused it too while it holds it, as everybody else is. One whose holder died holding it
// is refused once as held, then free again.

} // namespace quillar::platform
