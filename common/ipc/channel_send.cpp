// Senders: the window path (a verified record to the channel's window) and the lock path (the
// channel's mutex for the instruction, held for 100 ms).
#include <chrono>
#include <thread>

#include "ipc/channel.h"
#include "ipc/message.h"
#include "log/log.h"
#include "toolbox/mutex.h"

namespace quillar {

namespace {

// Delivers one instruction over the window path and then the lock path. The window path is best
// effort: a missing window or an unbuilt record does not change the result, which comes from the
// lock path alone.
constexpr int lockWaitMs = 100;
// Has to outlast the receiver's 50 ms pause between passes, or a poll could miss the mutex. The
// receiver also waits 100 ms after acting, so a longer hold could be read as a second instruction.
constexpr auto lockHold = std::chrono::milliseconds(100);
constexpr std::size_t maxTitle = 255;

void sendRecord(const char* from, const char* to, const char* instruction) {
    std::optional<std::string> json;
    {
        MessagePtr record = createMessage(from, to, instruction);
        if (record)
            json = messageToJson(record.get());
        freeMessage(std::move(record));
    }
    if (!json)
        return;
    platform::WindowMessage message;
    message.message = platform::wmCopyData;
    message.data = std::move(*json);
    // The zero byte marks the end of the text for copyDataText on the receiving side.
    message.data.push_back('\0');
    platform::sendWindowMessage(to, message);
}

} // namespace

bool sendIPCMsgWin(const char* from, const char* to, const char* instruction) {
    if (from == nullptr || to == nullptr || instruction == nullptr) {
        QUILLAR_LOG_NULL(from == nullptr ? "kcstrInputFrom"
                         : to == nullptr ? "kcstrInputTo"
                                         : "kcstrInputInstruction");
        return false;
    }
    return guardAllocation(
        [&]() -> bool {
            logNormal("Send message mode: ", "Windows api mode");
            if (platform::findMessageWindow(to))
                sendRecord(from, to, instruction);
            else
                logWarning(std::string(to).substr(0, maxTitle).c_str(), " not found");

            logNormal("sendIPCMsgWin: ", "Lock Mode");
            // The name is the channel directly followed by the instruction, the same joining the
            // lock-path thread uses when it polls.
            MutexHandle held = lockNamedMutex((std::string(to) + instruction).c_str(), lockWaitMs);
            if (!held)
                return false;
            std::this_thread::sleep_for(lockHold);
            releaseNamedMutex(std::move(held));
            return true;
        },
        false);
}

// Refuses an empty instruction, since the mutex name would then be the bare channel name, which
// the receiver does not poll.
bool sendIPCMsg(const char* to, const char* instruction) {
    if (to == nullptr) {
        QUILLAR_LOG_NULL("kcstrInputTo");
        return false;
    }
    if (instruction == nullptr || *instruction == '\0') {
        logWarning("", "Instruction is empty");
        return false;
    }
    const bool delivered = sendIPCMsgWin("QuillarWorker", to, instruction);
    if (delivered)
        logNormal("Send message final result: ", "Success");
    else
        logError("Send message final result: ", "Fail");
    return delivered;
}

} // namespace quillar
