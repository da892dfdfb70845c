// The service program: everything happens in runService.
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "program/info_switches.h"
#include "program/program_names.h"
#include "service_app.h"
#include "version.h"

namespace {

// Answers an information switch and exits with its code, or else joins the arguments into one
// string and returns runService's exit code.
constexpr const char* usage =
    "usage: KORVENTAQuillar [ATTEMPT]\n"
    "The local signing service: HTTPS on 127.0.0.1 and ::1 (ports 56722, 56822, 56922) for the\n"
    "pages of this user's browsers. KORVENTAQuillarMonitor starts it and keeps it running; "
    "ATTEMPT\n"
    "is the monitor's count of starts in a row (0 for a first start).\n"
    "  --help     this text\n"
    "  --version  the program's name and version\n";

} // namespace

int main(int argc, char** argv) {
    // Comes before anything of the service starts; an empty optional means that no switch was
    // answered and the start goes on.
    if (const auto answered = quillar::answerInfoSwitch(argc, argv, quillar::serviceProgram,
                                                        quillar::service::serviceVersion, usage))
        return *answered;
    const std::vector<std::string> arguments = quillar::platform::programArguments(argc, argv);
    std::string commandLine;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // Index 0, the program itself, is left out, and spaces go only between arguments: "3"
        // alone gives "3", and no arguments give an empty string, which runService takes as a
        // normal start.
        if (i > 1)
            commandLine += ' ';
        commandLine += arguments[i];
    }
    return quillar::service::runService(commandLine);
}
