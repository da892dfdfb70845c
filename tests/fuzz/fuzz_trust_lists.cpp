// Certificate database listings, PEM texts and profiles.ini files of any content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crypto/trust_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& nickname : quillar::platform::databaseNicknames(text))
        if (nickname.empty() || nickname.find('\n') != std::string_view::npos)
            __builtin_trap();
    for (const auto& body : quillar::platform::certificateBodies(text))
        if (body.empty() || body.find_first_of(" \t\r\n") != std::string_view::npos)
            __builtin_trap();
    for (const auto& folder : quillar::platform::profileFolders(text, "/home/u/.mozilla/firefox"))
        if (folder.empty() || folder.front() != '/' ||
            (folder.rfind("/home/u/.mozilla/firefox/", 0) != 0 &&
             folder.find("/../") != std::string_view::npos))
            __builtin_trap();
    return 0;
}
