// Per-user named mutexes: the IPC lock path, single-instance guards and liveness tests.
#pragma once

#include <memory>

#include "platform/ipc/named_mutex.h"

namespace quillar {

using MutexHandle = std::unique_ptr<platform::NamedMutex>;
MutexHandle lockNamedMutex(const char* name, int timeoutMs);
void releaseNamedMutex(MutexHandle handle);
// True only when another holder has the mutex right now (a facility that fails is not a holder).
bool isNamedMutexHeld(const char* name);

} // namespace quillar
