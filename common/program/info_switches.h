// --help and --version, which every program answers before it takes a lock, sets its log up or
// starts anything, so that a packager or a user may ask any program without side effects.
#pragma once

#include <optional>

namespace quillar {

// When the only argument is "--help" or "--version": prints the usage text, or "<program>
// <version>", on standard output and gives the exit code (0). Nothing for any other command line.
std::optional<int> answerInfoSwitch(int argc, const char* const* argv, const char* program,
                                    const char* version, const char* usage);

} // namespace quillar
