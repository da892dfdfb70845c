// The receiver-window thread and its window procedure: verified records and session events.

#include <fmt/format.h>

#include "ipc/channel.h"
#include "ipc/message.h"
#include "log/log.h"
#include "platform/process/process.h"

namespace quillar {

namespace {

// Runs the receiving end of the channel's window path. The receiver thread makes the window, tells
// the lock-path thread through the shared outcome whether that worked, then pumps messages in
// short steps until the program stops or the pump fails. The window procedure sends copy-data
// blocks through cutting, parsing and verification before a hook may run, and turns session events
// into the value of the program's pause flag.
constexpr int pumpStepMs = 50;

void endWithFinalOrExit() {
    if (const IpcHook final = finalFunction.load())
        final();
    else
        platform::endProcess(0);
}

// A record without an instruction is treated as an empty one and falls through to the unknown
// branch. So does MonitorStart, which is acted on by the lock path alone.
void dispatchRecord(MessagePtr record) {
    const std::string instruction = record->instruction.value_or("");
    logNormal("Receive COPYDATA message: ", instruction.c_str());
    if (instruction == instructionSuicide) {
        logNormal("Receive message: ", instruction.c_str());
        // Set before the final hook runs, so the lock-path thread leaves its loop even if that
        // hook returns. That thread tests the flag between passes, so a pass already under way
        // still finishes.
        ipcExitFlag = true;
        if (const IpcHook final = finalFunction.load()) {
            logNormal("Execute final function", "");
            final();
        } else {
            logNormal("Execute exit", "");
            freeMessage(std::move(record));
            platform::endProcess(0);
        }
    } else if (instruction == instructionStart || instruction == instructionStop ||
               instruction == instructionRestart) {
        logNormal("Receive message: ", instruction.c_str());
        if (instruction == instructionStart)
            runHook(startFunction, "start");
        else if (instruction == instructionStop)
            runHook(stopFunction, "stop");
        else
            runHook(restartFunction, "restart");
    } else {
        logNormal("Receive UNKNOW instruction: ", instruction.c_str());
        logNormal("Receive UNKNOW message: ", record->message.value_or("").c_str());
    }
    freeMessage(std::move(record));
}

// Nothing may be dispatched before verifyMessage accepts it. A null record from parseMessage needs
// no check of its own, because verifyMessage answers false for null.
void onCopyData(const std::string& block) {
    const std::string text = copyDataText(block);
    MessagePtr record = parseMessage(text.c_str());
    if (!verifyMessage(record.get())) {
        logWarning("", "Verify QuillarMessage fail");
        return;
    }
    dispatchRecord(std::move(record));
}

void onSessionChange(std::uint64_t code) {
    using namespace platform;
    const char* line = nullptr;
    bool disconnected = false;
    switch (code) {
    case sessionConsoleConnect:
        line = "Receive connect signal";
        break;
    case 3:
        line = "Receive remote connect signal";
        break;
    case sessionUnlock:
        line = "Receive windows unlock signal";
        break;
    case sessionConsoleDisconnect:
        line = "Receive disconnect signal";
        disconnected = true;
        break;
    case 4:
        line = "Receive remote disconnect signal";
        disconnected = true;
        break;
    case sessionLock:
        line = "Receive windows lock signal";
        disconnected = true;
        break;
    // An unknown code returns here, before the flag is touched, so the pause state stays as it
    // was.
    default:
        logNormal("Receive unknow system signal: ", fmt::format("{}", code).c_str());
        return;
    }
    logNormal(line, "");
    // The flag takes the meaning of the latest known event; nothing is counted. Without a flag the
    // program cannot pause, so a disconnect or lock ends it, while a connect or unlock is merely
    // logged.
    if (std::atomic<bool>* flag = sessionDisconnectedFlag.load()) {
        flag->store(disconnected);
    } else if (disconnected) {
        logWarning("DISCONNECT_HANDLER: ", "not set");
        endWithFinalOrExit();
    } else {
        logWarning("CONNECT_HANDLER: ", "not set");
    }
}

} // namespace

void logRefusedSender(std::optional<std::uint32_t> userId) {
    const std::string text = "message from user " +
                             (userId ? std::to_string(*userId) : std::string("unknown")) +
                             " dropped";
    logWarning("Message window: ", text.c_str());
}

// Without a zero byte, find gives npos and substr takes the whole block.
std::string copyDataText(std::string_view block) {
    return std::string(block.substr(0, block.find('\0')));
}

void ipcWindowProc(const platform::WindowMessage& message) {
    guardAllocation([&] {
        if (message.message == platform::wmCopyData)
            onCopyData(message.data);
        else if (message.message == platform::wmSessionChange)
            onSessionChange(message.wParam);
    });
}

void ipcReceiverThread(const std::string& channel, ReceiverOutcome& outcome) {
    std::unique_ptr<platform::MessageWindow> window =
        platform::createMessageWindow(channel, &ipcWindowProc, &logRefusedSender);
    // Must come before the early return: the lock-path thread waits for this answer and would
    // otherwise wait until the program stops.
    outcome.tell(window != nullptr);
    if (!window) {
        logWarning("[Catastrophic failure] Start Windows API IPC message receiver: ", "Fail");
        return;
    }
    logNormal("Windows API IPC message channel: ", channel.c_str());
    logNormal("Start Windows API IPC message receiver: ", "Success");
    if (!window->watchSessionEvents())
        logWarning("Session events: ", "not available");
    while (!programStop().isSet())
        if (!window->pump(pumpStepMs))
            break;
}

} // namespace quillar
