// The worker's one run: the command line's switch, the command lock, the job and the end step.
#pragma once

#include <string>

namespace quillar::worker {

// Exit code when "-uninstalldetect" has a wrong number of arguments.
inline constexpr int parameterError = 61005;

// Runs the job the command line names (the text after the program name); the program's exit
// code.
int runWorker(const std::string& commandLine);

} // namespace quillar::worker
