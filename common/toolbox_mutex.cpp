// Per-user named mutexes: the IPC lock path, single-instance guards and liveness tests.
#include <new>

#include "log.h"
#include "toolbox.h"

namespace quillar {

// Takes, releases and tests named mutexes through the platform layer. The handle from
// lockNamedMutex stands for ownership, and resetting it is how releaseNamedMutex gives the mutex
// up. A null name or exhausted memory yields a null handle or false.
MutexHandle lockNamedMutex(const char* inputMutexLock, int timeoutMs) {
    if (inputMutexLock == nullptr) {
        QUILLAR_LOG_NULL("inputMutexLock");
        return nullptr;
    }
    try {
        return platform::takeNamedMutex(inputMutexLock, timeoutMs);
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return nullptr;
    }
}

void releaseNamedMutex(MutexHandle handle) {
    handle.reset();
}

bool isNamedMutexHeld(const char* inputMutexLock) {
    if (inputMutexLock == nullptr) {
        QUILLAR_LOG_NULL("inputMutexLock");
        return false;
    }
    try {
        platform::MutexRefusal why = platform::MutexRefusal::none;
        // Tests by trying to take the mutex without waiting. Refusals for other reasons count as
        // not held, and a handle won here lasts only for this expression.
        return !platform::takeNamedMutex(inputMutexLock, 0, &why) &&
               why == platform::MutexRefusal::held;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return false;
    }
}

} // namespace quillar
