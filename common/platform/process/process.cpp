// What processes do the same way on every system.
#include "platform/process/process.h"

namespace quillar::platform {

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    // Set apart from current, so that "" gives an empty argument while repeated blanks give none.
    bool inArgument = false;
    bool quoted = false;
    for (const char c : commandLine) {
        if (c == '"') {
            // Quotes also toggle inside a word: a"b c"d becomes ab cd.
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument)
                arguments.push_back(std::move(current));
            // A moved-from string's content is unspecified.
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // Takes the last argument, even with its quote left open.
    if (inArgument)
        arguments.push_back(std::move(current));
    return arguments;
}

} // namespace quillar::platform
