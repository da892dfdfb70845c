// UTF-8 / UTF-16 conversions, Base64 and hexadecimal decoding.
#include "toolbox/encoding.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/utf.h"
#include "log/log.h"
#include "toolbox/text.h"

namespace quillar {

namespace {

// Converts between UTF-8 and UTF-16, and between bytes and Base64 or hexadecimal text, from
// pointers that may be null. The UTF and Base64 encoding calls check their input and leave the
// conversion to utf8ToUtf16, utf16ToUtf8 or base64Of, while the two decoders do their own work and
// are lenient, unlike the strict forms. Results are built inside guardAllocation, whose second
// argument is the failure value. The order of base64Alphabet defines base64Values, which
// base64DecodeText uses both to find where its input ends and to decode it.
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the Base64 alphabet, -1 for any other byte.
constexpr std::array<int, 256> base64Values = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i)
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<int>(i);
    return values;
}();

} // namespace

std::optional<std::u16string> utf8ToWide(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    return guardAllocation([&] { return utf8ToUtf16(text); }, std::nullopt);
}

std::optional<std::string> wideToUtf8(const char16_t* text) {
    if (text == nullptr || *text == u'\0')
        return std::nullopt;
    return guardAllocation([&] { return utf16ToUtf8(text); }, std::nullopt);
}

std::string base64Encode(const void* data, std::size_t length) {
    // Null with length 0 counts as empty input; only null with a length is logged.
    if (data == nullptr && length > 0) {
        QUILLAR_LOG_NULL("input");
        return {};
    }
    return guardAllocation(
        [&] { return base64Of({static_cast<const unsigned char*>(data), length}); }, {});
}

std::optional<std::string> base64EncodeText(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    return base64Encode(input, std::strlen(input));
}

std::optional<std::string> base64DecodeText(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    return guardAllocation(
        [&]() -> std::optional<std::string> {
            // Form fields arrive URL-escaped.
            std::string text(input);
            // Only these upper-case escapes are undone. Any other % stays in the text and ends the
            // run below, as = does.
            for (const auto& [escaped, plain] :
                 {std::pair{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}) {
                auto replaced = replaceAll(text.c_str(), escaped, plain);
                if (!replaced)
                    return std::nullopt;
                text = std::move(*replaced);
            }
            // The run ends at the first byte outside the alphabet. The cast to unsigned char
            // matters: where char is signed, a byte above 127 would index before the table.
            std::size_t run = 0;
            while (run < text.size() && base64Values[static_cast<unsigned char>(text[run])] >= 0)
                ++run;
            std::string result;
            // Three bytes for each whole group, plus the at most two that a partial last group
            // adds.
            result.reserve(run / 4 * 3 + 2);
            unsigned int group = 0;
            int filled = 0;
            for (std::size_t at = 0; at < run; ++at) {
                group = (group << 6) | static_cast<unsigned int>(
                                           base64Values[static_cast<unsigned char>(text[at])]);
                if (++filled == 4) {
                    result.push_back(static_cast<char>((group >> 16) & 0xFF));
                    result.push_back(static_cast<char>((group >> 8) & 0xFF));
                    result.push_back(static_cast<char>(group & 0xFF));
                    group = 0;
                    filled = 0;
                }
            }
            // A last group of 3 characters gives 2 bytes, of 2 gives 1, of 1 gives nothing.
            if (filled == 3) {
                // Three characters hold 18 bits, of which the low 2 are dropped: "TWE" is 19, 22,
                // 4, so group is 79236 and the bytes are 77 and 97, "Ma".
                result.push_back(static_cast<char>((group >> 10) & 0xFF));
                result.push_back(static_cast<char>((group >> 2) & 0xFF));
            } else if (filled == 2) {
                // Two characters hold 12 bits, of which the low 4 are dropped: "TQ" is 19, 16, so
                // group is 1232 and 1232 >> 4 is 77, "M".
                result.push_back(static_cast<char>((group >> 4) & 0xFF));
            }
            return result;
        },
        std::nullopt);
}

std::optional<std::vector<std::uint8_t>> hexToBytes(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    // A character that is no hexadecimal digit counts as 0.
    const auto value = [](char c) { return hexDigitValue(c) < 0 ? 0 : hexDigitValue(c); };
    return guardAllocation(
        [&] {
            // Rounding down leaves out an odd last character: "4D7" gives the single byte 0x4D.
            // "4G" gives 0x40.
            const std::size_t count = std::strlen(input) / 2;
            std::optional<std::vector<std::uint8_t>> bytes(std::in_place, count);
            for (std::size_t i = 0; i < count; ++i)
                (*bytes)[i] =
                    static_cast<std::uint8_t>(value(input[2 * i]) << 4 | value(input[2 * i + 1]));
            return bytes;
        },
        std::nullopt);
}

} // namespace quillar
