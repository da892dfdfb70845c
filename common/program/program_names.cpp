// Channel names and program files.
#include "program/program_names.h"

#include "base/ascii.h"

namespace quillar {

std::string programFileOf(std::string_view channelName) {
    constexpr std::string_view suffix = ".exe";
    if (channelName.size() > suffix.size() &&
        equalsIgnoringCase(channelName.substr(channelName.size() - suffix.size()), suffix))
        channelName.remove_suffix(suffix.size());
    return std::string(channelName);
}

} // namespace quillar
