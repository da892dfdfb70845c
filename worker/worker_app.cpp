// The worker's run: start-up lines, the command lock for the service-control switches, the one
// job its command line names, and the end step.
#include "worker_app.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "base/ascii.h"
#include "install_cert.h"
#include "ipc/channel.h"
#include "key_to_byte.h"
#include "log/log.h"
#include "platform/process/process.h"
#include "program/log_setup.h"
#include "program/os_identity.h"
#include "root_ca.h"
#include "service_control.h"
#include "toolbox/mutex.h"
#include "toolbox/random.h"
#include "uninstall.h"
#include "watchdog.h"

namespace quillar::worker {

namespace {

constexpr const char* workerLockName = "QuillarWorker";
constexpr int lockTryMs = 200;
constexpr auto lockPause = std::chrono::milliseconds(500);
constexpr int lockTries = 11;

bool is(std::string_view commandLine, std::string_view word) {
    return equalsIgnoringCase(commandLine, word);
}

// The six switches that run one after another across all of the user's workers.
bool isServiceControl(std::string_view commandLine) {
    for (const char* word : {"-stop", "-allstop", "-start", "-restart", "-monitorstart", "-reset"})
        if (is(commandLine, word))
            return true;
    return false;
}

MutexHandle takeWorkerLock() {
    for (int attempt = 0; attempt < lockTries; ++attempt) {
        if (MutexHandle lock = lockNamedMutex(workerLockName, lockTryMs))
            return lock;
        std::this_thread::sleep_for(lockPause);
    }
    return nullptr;
}

void printUsage() {
    std::fputs(workerUsage, stderr);
}

} // namespace

int runWorker(const std::string& commandLine) {
    const std::string runId = makeRunId();
    const std::string prefix = "QuillarWorker-" + runId;
    const bool logState = setLog(prefix.c_str());
    logNormal("Compile time: ", __DATE__ " " __TIME__);
    logNormal("Command: ", commandLine.c_str());
    logNormal("Environment: ", getOsName(getOsFlags()).c_str());

    int exitCode = 0;
    bool selfDelete = false;
    MutexHandle workerLock;
    const auto end = [&] {
        if (workerLock)
            releaseNamedMutex(std::move(workerLock));
        if (selfDelete)
            platform::deleteOwnProgramFile();
        closeDebugEvent();
        return exitCode;
    };

    if (isServiceControl(commandLine)) {
        workerLock = takeWorkerLock();
        if (!workerLock) {
            logNormal("", "Get mutex lock time out");
            return end();
        }
    }

    if (is(commandLine, "-start")) {
        startMonitor(instructionStart);
    } else if (is(commandLine, "-stop")) {
        stopMonitor();
    } else if (is(commandLine, "-restart")) {
        startMonitor(instructionRestart);
    } else if (is(commandLine, "-allstop")) {
        stopAll();
    } else if (is(commandLine, "-reset")) {
        resetAll();
    } else if (is(commandLine, "-monitorstart")) {
        // The lock alone: taken and given back.
    } else if (commandLine.starts_with("-uninstalldetect")) {
        exitCode = uninstallDetect(commandLine, prefix, selfDelete);
        if (exitCode == parameterError)
            return exitCode; // at once: no self-deletion
    } else if (commandLine.starts_with("-delete")) {
        deletePath(commandLine, runId, selfDelete);
    } else if (commandLine.starts_with("-KeyToByte")) {
        keyToByte(commandLine);
    } else if (is(commandLine, "-watchdog")) {
        runWatchdog(prefix.c_str(), logState);
    } else if (is(commandLine, "-importRootCACert") || is(commandLine, "-importRootCACert -user")) {
        if (!importRootCACert(is(commandLine, "-importRootCACert -user")))
            logError("Import root CA failed ", "ECC");
    } else if (is(commandLine, "-removeRootCACert")) {
        if (!removeRootCACert())
            logError("Remove root CA failed ", "ECC");
    } else if (is(commandLine, "-installCert")) {
        exitCode = installCert(false);
    } else if (is(commandLine, "-installCert -renew")) {
        exitCode = installCert(true);
    } else {
        printUsage();
    }
    return end();
}

} // namespace quillar::worker
