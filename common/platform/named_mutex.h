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

// Takes the mutex of this user with the given name ("<user>_<name>"), waiting up to
// timeoutMs milliseconds (0: only if nobody holds it; negative: no limit).
// Null when it could not be taken in time or the facility failed.
std::unique_ptr<NamedMutex> takeNamedMutex(const std::string& name, int timeoutMs);

} // namespace quillar::platform
