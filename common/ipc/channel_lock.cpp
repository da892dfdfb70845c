// The lock-path thread: polls the channel's instruction mutexes. A mutex someone else holds is
// the instruction; senders hold theirs for 100 ms and this thread looks at least every 50 ms. It
// polls only in the program whose receiver window owns the channel.
#include <chrono>
#include <string>

#include "ipc/channel.h"
#include "log/log.h"
#include "platform/process/process.h"
#include "toolbox/commands.h"
#include "toolbox/mutex.h"

namespace quillar {

namespace {

constexpr auto afterAction = std::chrono::milliseconds(100);
constexpr auto passPause = std::chrono::milliseconds(50);
constexpr const char* title = "IPC Message Lock Mode: ";

// True when another process holds the mutex of the instruction on this channel. A mutex that
// cannot be made at all is no instruction: reading it as one would end the program on Suicide.
bool signalled(const std::string& channel, const char* instruction) {
    return isNamedMutexHeld((channel + instruction).c_str());
}

void onePass(const std::string& channel) {
    if (signalled(channel, instructionSuicide)) {
        logNormal(title, "Recivie Suicide message");
        if (const IpcHook final = finalFunction.load()) {
            logNormal(title, "Exec final function");
            final();
        }
        platform::endProcess(0);
    }
    if (signalled(channel, instructionMonitorStart)) {
        logNormal(title, "Recivie MonitorStart message");
        startWorkerHidden();
        programStop().waitFor(afterAction);
    }
    struct Hooked {
        const char* instruction;
        const char* line;
        const std::atomic<IpcHook>& hook;
        const char* kind;
    };
    const Hooked hooked[] = {
        {instructionStart, "Recivie start message", startFunction, "start"},
        {instructionStop, "Recivie stop message", stopFunction, "stop"},
        {instructionRestart, "Recivie restart message", restartFunction, "restart"},
    };
    for (const Hooked& entry : hooked) {
        if (signalled(channel, entry.instruction)) {
            logNormal(title, entry.line);
            runHook(entry.hook, entry.kind);
            programStop().waitFor(afterAction);
        }
    }
}

} // namespace

void ipcLockModeThread(const char* channel, ReceiverOutcome& outcome) {
    if (channel == nullptr) {
        QUILLAR_LOG_NULL("inputChannel");
        return;
    }
    if (!outcome.windowMade()) {
        logWarning(title, "not started: this program has no receiver window on the channel");
        return;
    }
    guardAllocation([&] {
        const std::string name = channel;
        while (!ipcExitFlag.load() && !programStop().isSet()) {
            onePass(name);
            programStop().waitFor(passPause);
        }
    });
}

} // namespace quillar
