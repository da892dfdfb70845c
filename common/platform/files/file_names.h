// Names from callers turned into single file names inside the platform layer's folders.
#pragma once

#include <cstddef>
#include <string>

namespace quillar::platform {

// "/", "%" and NUL (and, with escapeLeadingDot, a "." at the start) are written as %XX, so the
// result is always one file name in its folder: "a/../b" cannot climb out of it.
inline std::string encodeFileName(const std::string& name, bool escapeLeadingDot) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/' || c == '%' || c == '\0' || (escapeLeadingDot && i == 0 && c == '.')) {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

} // namespace quillar::platform
