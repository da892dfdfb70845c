// Base64 and hexadecimal decoding of outside text: no crash, and encoding then decoding the
// decoded bytes gives them back; the strict readings take only the one text that writes their
// bytes back.
#include "toolbox/encoding.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // stops at a zero byte below
    const auto decoded = quillar::base64DecodeText(text.c_str());
    if (!decoded)
        __builtin_trap();
    const std::string again = quillar::base64Encode(decoded->data(), decoded->size());
    if (quillar::base64DecodeText(again.c_str()) != decoded)
        __builtin_trap();
    const auto bytes = quillar::hexToBytes(text.c_str());
    if (!bytes || bytes->size() != std::char_traits<char>::length(text.c_str()) / 2)
        __builtin_trap();
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    if (const auto strict = quillar::strictBase64Decode(whole))
        if (quillar::base64Of(*strict) != whole)
            __builtin_trap();
    if (const auto strict = quillar::strictHexToBytes(whole)) {
        std::string lower(whole);
        for (char& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        if (quillar::bytesToHex(strict->data(), strict->size()) != lower)
            __builtin_trap();
    }
    return 0;
}
