// Per-user named mutexes: the IPC lock path, single-instance guards and liveness tests.
#include "toolbox/mutex.h"

#include "log/log.h"

namespace quillar {

// Takes, releases and probes mutexes by name through platform::takeNamedMutex. Ownership travels
// in the MutexHandle, and a null handle means the mutex was not obtained.
MutexHandle lockNamedMutex(const char* name, int timeoutMs) {
    if (name == nullptr) {
        QUILLAR_LOG_NULL("inputMutexLock");
        return nullptr;
    }
    return guardAllocation([&] { return platform::takeNamedMutex(name, timeoutMs); }, nullptr);
}

void releaseNamedMutex(MutexHandle handle) {
    handle.reset();
}

bool isNamedMutexHeld(const char* name) {
    if (name == nullptr) {
        QUILLAR_LOG_NULL("inputMutexLock");
        return false;
    }
    return guardAllocation(
        [&] {
            platform::MutexRefusal why = platform::MutexRefusal::none;
            // A probe that succeeds keeps the mutex only until this statement ends and its
            // temporary handle is destroyed.
            return !platform::takeNamedMutex(name, 0, &why) && why == platform::MutexRefusal::held;
        },
        false);
}

} // namespace quillar
