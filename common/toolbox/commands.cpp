// Commands and processes: running command lines, finding programs by name.
#include "toolbox/commands.h"

#include <string>
#include <vector>

#include "base/file_endings.h"
#include "log/log.h"
#include "platform/process/process.h"

namespace quillar {

namespace {

int exitCodeOf(int code) {
    return code == platform::startFailed ? -1 : code;
}

} // namespace

int runCommand(const char* command, bool throughInterpreter) {
    if (command == nullptr)
        return 1;
    return guardAllocation(
        [&] {
            if (throughInterpreter)
                return exitCodeOf(platform::runShell(command));
            const std::vector<std::string> argv = platform::splitCommandLine(command);
            if (argv.empty())
                return -1;
            return exitCodeOf(platform::startHidden(argv, true));
        },
        -1);
}

void runHiddenNoWait(const char* command) {
    if (command == nullptr) {
        QUILLAR_LOG_NULL("inputCommand");
        return;
    }
    guardAllocation([&] {
        logNormal("hideNOWaitCommand: ", command);
        const std::vector<std::string> argv = platform::splitCommandLine(command);
        if (!argv.empty())
            platform::startHidden(argv, false);
    });
}

void startWorkerHidden() {
    runHiddenNoWait((std::string("KORVENTAQuillarWorker") + programSuffix + " -start").c_str());
}

int runElevated(const char* programPath) {
    if (programPath == nullptr) {
        QUILLAR_LOG_NULL("programPath");
        return -1;
    }
    return guardAllocation(
        [&] {
            return exitCodeOf(platform::startHidden({"/usr/bin/pkexec", programPath}, true));
        },
        -1);
}

bool isProcessRunning(const char* processName) {
    if (processName == nullptr) {
        QUILLAR_LOG_NULL("processName");
        return false;
    }
    return guardAllocation(
        [&] { return !platform::findProcessesByImage(processName, true).empty(); }, false);
}

void selfDelete() {
    platform::deleteOwnProgramFile();
}

} // namespace quillar
