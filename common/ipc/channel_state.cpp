// The program-wide state of the channel: hooks, flags and the stop signal.
#include "ipc/channel.h"

#include <string>

#include "log/log.h"

namespace quillar {

// Holds the state both IPC threads share; everything starts unset, so the program fills in its
// hooks before the threads run.
std::atomic<IpcHook> startFunction{nullptr};
std::atomic<IpcHook> stopFunction{nullptr};
std::atomic<IpcHook> restartFunction{nullptr};
std::atomic<IpcHook> finalFunction{nullptr};
std::atomic<std::atomic<bool>*> sessionDisconnectedFlag{nullptr};
std::atomic<bool> ipcExitFlag{false};

// Loads the hook once, so the pointer tested is the pointer called even if another thread changes
// it meanwhile.
void runHook(const std::atomic<IpcHook>& hook, const char* kind) {
    const std::string what = std::string(kind) + " function";
    if (const IpcHook function = hook.load()) {
        logNormal(("Execute " + what).c_str(), "");
        function();
    } else {
        logNormal(("No " + what).c_str(), "");
    }
}

StopSignal& programStop() {
    static StopSignal signal;
    return signal;
}

} // namespace quillar
