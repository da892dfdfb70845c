// The worker's one run: the command line's switch, the command lock, the job and the end step.
#pragma once

#include <string>

namespace quillar::worker {

// Exit code when "-uninstalldetect" has a wrong number of arguments.
inline constexpr int parameterError = 61005;

// What --help prints, and what any command line the worker does not know prints.
inline constexpr const char* workerUsage =
    "usage: KORVENTAQuillarWorker SWITCH\n"
    "  -installCert [-renew]             make the certificates when none exist (-renew: anew)\n"
    "  -importRootCACert [-user]         put the root into every store (-user: the user's)\n"
    "  -removeRootCACert                 take this installation's roots out of every store\n"
    "  -start                            order the monitor to start the service (starts one)\n"
    "  -stop                             order the monitor to stop the service\n"
    "  -restart                          order the monitor to restart the service (starts one)\n"
    "  -allstop                          end the watchdog, then the monitor and the service\n"
    "  -reset                            -allstop, then a fresh monitor and a fresh watchdog\n"
    "  -monitorstart                     take the workers' lock and give it back\n"
    "  -watchdog                         wait for the monitor to end, then -reset\n"
    "  -uninstalldetect UNINSTALLER ARG  after an uninstaller: go on, or uninstall the rest\n"
    "  -delete PATH                      remove the file and each folder it leaves empty\n"
    "  -KeyToByte FILE                   append the key's bytes as a C array to Cert.h\n"
    "  --help                            this text\n"
    "  --version                         the program's name and version\n";

// Runs the job the command line names (the text after the program name); the program's exit
// code.
int runWorker(const std::string& commandLine);

} // namespace quillar::worker
