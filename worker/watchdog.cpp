// The watchdog: the monitor's lock probed once a second, the reset started when it comes free.
#include "watchdog.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "log/log.h"
#include "program/log_setup.h"
#include "program/program_names.h"
#include "toolbox/commands.h"
#include "toolbox/mutex.h"

namespace quillar::worker {

namespace {

constexpr int watchdogLockWaitMs = 500;
constexpr auto probePause = std::chrono::seconds(1);

std::atomic<bool> watchdogPaused{false};

} // namespace

void runWatchdog(const char* logPrefix, bool initialLogState) {
    std::thread watcher;
    if (openDebugEvent(false))
        watcher = std::thread([&] { debugModeWatcher(programStop(), logPrefix, initialLogState); });
    else
        logError("", "debugStatusUpdateEvent init failed.");
    const auto stopWatcher = [&] {
        programStop().set();
        if (watcher.joinable())
            watcher.join();
    };

    MutexHandle own = lockNamedMutex(watchdogChannel, watchdogLockWaitMs);
    if (!own) {
        logNormal("getMutexLock: ", "Fail");
        stopWatcher();
        return;
    }
    logNormal("getMutexLock: ", "Success");

    // No hooks: a Suicide on either path ends the process at once.
    sessionDisconnectedFlag = &watchdogPaused;
    startIPC(watchdogChannel);

    // The monitor holds its lock for as long as it lives; a lock that can be taken is a monitor
    // that ended, however it ended.
    for (;;) {
        if (MutexHandle monitor = lockNamedMutex(monitorChannel, 0)) {
            releaseNamedMutex(std::move(monitor));
            break;
        }
        std::this_thread::sleep_for(probePause);
    }
    logNormal("", "Monitor is NOT alive");
    logNormal("", "Reset!");
    runHiddenNoWait((std::string(workerProgram) + " -reset").c_str());

    stopWatcher();
    stopIPC();
    releaseNamedMutex(std::move(own));
}

} // namespace quillar::worker
