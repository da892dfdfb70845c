// Ending programs by name: the Suicide instruction first, then SIGKILL, watching for the end.
#include "program/kill_process.h"

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/file_endings.h"
#include "ipc/channel.h"
#include "log/log.h"
#include "platform/ipc/message_window.h"
#include "platform/process/process.h"
#include "program/program_names.h"
#include "toolbox/commands.h"

namespace quillar {

namespace {

constexpr auto pollStep = std::chrono::milliseconds(100);
constexpr int pollRounds = 30;   // 3000 ms in steps of 100 ms
constexpr int endingRounds = 10; // 1000 ms

// Every one of our processes whose program file name equals the name exactly.
void killByImage(const std::string& name) {
    for (const int pid : platform::findProcessesByImage(name, false))
        platform::killProcessId(pid);
}

bool waitUntilGone(const char* name, int rounds = pollRounds) {
    for (int round = 0; round < rounds; ++round) {
        if (!isProcessRunning(name))
            return true;
        std::this_thread::sleep_for(pollStep);
    }
    return !isProcessRunning(name);
}

bool endProgram(const std::string& who, const std::string& name) {
    const std::string head = fmt::format("[{}] ", who);
    // The channel is addressed by its protocol name, the process found by its file's name.
    const std::string file = programFileOf(name) + programSuffix;

    // Ask first: a program that honours Suicide ends itself through its final hook, and one that
    // listens on the channel gets the time to do so before anything is killed; one whose channel
    // is already closed may be ending on its own, and gets a shorter time.
    const bool listening = platform::findMessageWindow(name);
    if (sendIPCMsgWin(who.c_str(), name.c_str(), instructionSuicide))
        logNormal("Send message final result: ", "Success");
    else
        logError("Send message final result: ", "Fail");
    if (waitUntilGone(file.c_str(), listening ? pollRounds : endingRounds)) {
        logNormal(fmt::format("[{}] kill {} shutdown state: ", who, name).c_str(), "Success");
        return true;
    }

    killByImage(file);
    if (!waitUntilGone(file.c_str())) {
        logNormal(head.c_str(), fmt::format("{} kill {} fail", who, name).c_str());
        logNormal(head.c_str(), "Start command kill mode");
        const std::string command = "kill -KILL " + file;
        logNormal("Command: ", command.c_str());
        killByImage(file);
        const std::string waitTitle = fmt::format("[{}] Wait for {} shutdown: ", who, name);
        for (int attempt = 0; attempt < pollRounds; ++attempt) {
            if (!isProcessRunning(file.c_str())) {
                logNormal(head.c_str(), fmt::format("{} kill {} success", who, name).c_str());
                break;
            }
            logNormalInt(waitTitle.c_str(), attempt);
            std::this_thread::sleep_for(pollStep);
        }
    }

    const std::string stateTitle = fmt::format("[{}] kill {} shutdown state: ", who, name);
    if (isProcessRunning(file.c_str())) {
        logError(stateTitle.c_str(), "Fail");
        return false;
    }
    logNormal(stateTitle.c_str(), "Success");
    return true;
}

} // namespace

bool killProcess(const char* tag, const char* name) {
    if (name == nullptr) {
        QUILLAR_LOG_NULL("inputTo");
        return false;
    }
    return guardAllocation([&] { return endProgram(tag == nullptr ? "" : tag, name); }, false);
}

} // namespace quillar
