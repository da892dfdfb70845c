// The answers to --help and --version.
#include "program/info_switches.h"

#include <cstdio>
#include <string_view>

namespace quillar {

std::optional<int> answerInfoSwitch(int argc, const char* const* argv, const char* program,
                                    const char* version, const char* usage) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr)
        return std::nullopt;
    const std::string_view argument = argv[1];
    if (argument == "--version")
        std::printf("%s %s\n", program, version);
    else if (argument == "--help")
        std::fputs(usage, stdout);
    else
        return std::nullopt;
    // A closed or full standard output is the only failure there is to report.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

} // namespace quillar
