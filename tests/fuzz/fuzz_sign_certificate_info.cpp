// Certificates a token holds, of any content: describing the bytes as a certificate does not
// crash and what is described gives valid JSON; any text gives a valid JSON string.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "certificate_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string problem;
    if (const auto facts = quillar::sign::describeCertificate(bytes, problem)) {
        if (!nlohmann::json::accept(
                quillar::sign::certificateJson(*facts, text.substr(0, 8), text, bytes)))
            __builtin_trap();
    } else if (problem.empty())
        __builtin_trap();
    if (!nlohmann::json::accept(quillar::sign::jsonString(text)))
        __builtin_trap();
    return 0;
}
