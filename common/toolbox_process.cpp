// Commands and processes: running command lines, finding and ending programs by name.
#include <chrono>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "ipc_channel.h"
#include "log.h"
#include "platform/process.h"
#include "toolbox.h"

namespace quillar {

namespace {

// Runs command lines and finds and ends programs by name, leaving the system work to the platform
// layer. Commands go either through a shell or, split into arguments, straight to a hidden start.
// Ending a program escalates from an IPC request to a kill by file name and then a second kill,
// with polling in between to see whether it is gone.
constexpr auto pollStep = std::chrono::milliseconds(100);
constexpr int pollRounds = 30; // 3000 ms in steps of 100 ms

// Turns the platform's start failure into -1, the value also returned for an empty command line;
// other codes pass unchanged.
int exitCodeOf(int code) {
    return code == platform::startFailed ? -1 : code;
}

// Every one of our processes whose program file name equals the name exactly.
void killByImage(const std::string& name) {
    for (const int pid : platform::findProcessesByImage(name, false)) {
        platform::killProcessId(pid);
    }
}

// Checks before each sleep and once more after the last, so a program that ends during the final
// step still counts as gone.
bool waitUntilGone(const char* name) {
    for (int round = 0; round < pollRounds; ++round) {
        if (!isProcessRunning(name)) {
            return true;
        }
        std::this_thread::sleep_for(pollStep);
    }
    return !isProcessRunning(name);
}

} // namespace

// A null command returns 1, unlike the other failures, which return -1. Shell syntax such as pipes
// works only with throughInterpreter.
int runCommand(const char* command, bool throughInterpreter) {
    if (command == nullptr) {
        return 1;
    }
    try {
        if (throughInterpreter) {
            return exitCodeOf(platform::runShell(command));
        }
        const std::vector<std::string> argv = platform::splitCommandLine(command);
        // There is no program to start without a first argument.
        if (argv.empty()) {
            return -1;
        }
        return exitCodeOf(platform::startHidden(argv, true));
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return -1;
    }
}

void runHiddenNoWait(const char* inputCommand) {
    if (inputCommand == nullptr) {
        QUILLAR_LOG_NULL("inputCommand");
        return;
    }
    try {
        logNormal("hideNOWaitCommand: ", inputCommand);
        const std::vector<std::string> argv = platform::splitCommandLine(inputCommand);
        if (!argv.empty()) {
            platform::startHidden(argv, false);
        }
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
    }
}

void startWorkerHidden() {
    runHiddenNoWait("KORVENTAQuillarWorker -start");
}

// The path is passed as one argument and is not split at blanks, so it cannot carry options. The
// result is the exit code of pkexec, which reports a refused authorization with codes of its own.
int runElevated(const char* programPath) {
    if (programPath == nullptr) {
        QUILLAR_LOG_NULL("programPath");
        return -1;
    }
    try {
        return exitCodeOf(platform::startHidden({"/usr/bin/pkexec", programPath}, true));
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return -1;
    }
}

bool isProcessRunning(const char* processName) {
    if (processName == nullptr) {
        QUILLAR_LOG_NULL("processName");
        return false;
    }
    try {
        return !platform::findProcessesByImage(processName, true).empty();
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return false;
    }
}

// Returns true only if a final search finds the program no longer running. The tag names the
// requester in the IPC message and in the log; null becomes an empty text.
bool killProcess(const char* tag, const char* inputTo) {
    if (inputTo == nullptr) {
        QUILLAR_LOG_NULL("inputTo");
        return false;
    }
    try {
        const std::string who = tag == nullptr ? "" : tag;
        const std::string name = inputTo;
        const std::string head = fmt::format("[{}] ", who);

        // Ask first: a program that honours Suicide ends itself through its final hook.
        if (sendIPCMsgWin(who.c_str(), name.c_str(), instructionSuicide)) {
            logNormal("Send message final result: ", "Success");
        } else {
            logError("Send message final result: ", "Fail");
        }

        killByImage(name);
        if (!waitUntilGone(inputTo)) {
            logNormal(head.c_str(), fmt::format("{} kill {} fail", who, name).c_str());
            logNormal(head.c_str(), "Start command kill mode");
            // This text is for the log alone; no shell runs it, and the kill is done by
            // killByImage.
            const std::string command = "kill -KILL " + name;
            logNormal("Command: ", command.c_str());
            // Searches again by name, so processes started since the first kill are caught too.
            killByImage(name);
            const std::string waitTitle = fmt::format("[{}] Wait for {} shutdown: ", who, name);
            // Up to 30 more rounds of 100 ms, so both waits together sleep for about 6 seconds at
            // most. Running out of rounds is not handled here but by the check after the block.
            for (int attempt = 0; attempt < pollRounds; ++attempt) {
                if (!isProcessRunning(inputTo)) {
                    logNormal(head.c_str(), fmt::format("{} kill {} success", who, name).c_str());
                    break;
                }
                logNormalInt(waitTitle.c_str(), attempt);
                std::this_thread::sleep_for(pollStep);
            }
        }

        const std::string stateTitle = fmt::format("[{}] kill {} shutdown state: ", who, name);
        // The answer rests on a fresh search, whichever path led here.
        if (isProcessRunning(inputTo)) {
            logError(stateTitle.c_str(), "Fail");
            return false;
        }
        logNormal(stateTitle.c_str(), "Success");
        return true;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return false;
    }
}

void selfDelete() {
    platform::deleteOwnProgramFile();
}

} // namespace quillar
