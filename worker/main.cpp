// KORVENTAQuillarWorker: started with one switch by the installer, the uninstallers and the
// other programs; it does that one job and ends.
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "program/info_switches.h"
#include "program/program_names.h"
#include "version.h"
#include "worker_app.h"

namespace {

// The arguments as one command line: blanks between them, and an argument that holds a blank
// (or is empty) in double quotes, so that it stays one argument for the switches that split.
std::string commandLineOf(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i > 1)
            line += ' ';
        if (argument.empty() || argument.find(' ') != std::string::npos)
            line += '"' + argument + '"';
        else
            line += argument;
    }
    return line;
}

} // namespace

int main(int argc, char** argv) {
    if (const auto answered = quillar::answerInfoSwitch(argc, argv, quillar::workerProgram,
                                                        quillar::service::serviceVersion,
                                                        quillar::worker::workerUsage))
        return *answered;
    return quillar::worker::runWorker(
        commandLineOf(quillar::platform::programArguments(argc, argv)));
}
