// Orders to the monitor and the stop area, over the channel and the process routines.
#include "service_control.h"

#include <chrono>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "log/log.h"
#include "program/kill_process.h"
#include "program/program_names.h"
#include "toolbox/commands.h"

namespace quillar::worker {

namespace {

constexpr const char* workerTag = "QuillarWorker";
constexpr auto settle = std::chrono::milliseconds(500);

} // namespace

void startMonitor(const char* instruction) {
    if (isProcessRunning(monitorProgram))
        sendIPCMsg(monitorChannel, instruction);
    else
        runHiddenNoWait(monitorProgram);
}

void stopMonitor() {
    sendIPCMsg(monitorChannel, instructionStop);
}

void stopAll() {
    logNormal("", "Stop area");
    sendIPCMsg(watchdogChannel, instructionSuicide);
    std::this_thread::sleep_for(settle);
    killProcess(workerTag, monitorChannel);
    killProcess(workerTag, serviceChannel);
}

void resetAll() {
    stopAll();
    runHiddenNoWait(monitorProgram);
    logNormal("", "Reset complete");
    runHiddenNoWait((std::string(workerProgram) + " -watchdog").c_str());
}

} // namespace quillar::worker
