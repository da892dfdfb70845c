// The signing adapter's consent list reader on text of any content: a list is either usable,
// with origins only, or unusable with a problem; what a usable list holds reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sign/consent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillar::sign;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ConsentListText list = parseConsentList(text);
    if (list.usable != list.problem.empty())
        __builtin_trap();
    if (!list.usable) {
        if (!list.origins.empty())
            __builtin_trap();
        return 0;
    }
    if (list.origins.size() > maxConsentEntries)
        __builtin_trap();
    std::string written;
    for (const auto& origin : list.origins) {
        if (!isConsentOrigin(origin) || origin.size() > maxConsentLineBytes ||
            text.find(origin) == std::string_view::npos)
            __builtin_trap();
        written += origin;
        written += '\n';
    }
    const ConsentListText reread = parseConsentList(written);
    if (!reread.usable || reread.origins != list.origins)
        __builtin_trap();
    return 0;
}
