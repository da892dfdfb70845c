// The strict Base64 and the hexadecimal forms: nothing here logs, so a library that has no log
// of its own (the signing adapter) links this file alone.
#include "base/ascii.h"
#include "toolbox/encoding.h"

namespace quillar {

namespace {

// Writes and reads Base64 and hexadecimal text without logging. strictBase64Decode reverses
// base64Of and accepts only text that base64Of could have written, so strictAlphabet and
// strictBase64Value must keep the same order. bytesToHex writes one letter case per call, and
// strictHexToBytes reads both. Malformed text gives nullopt, while an empty text is valid and
// decodes to an empty vector.
constexpr char strictAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The offsets 0, 26 and 52 follow the order of strictAlphabet. '=' gives -1, which is how the
// decoder refuses padding in a wrong place.
int strictBase64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string base64Of(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    // Three bytes become four 6-bit indexes: 4D 61 6E ("Man") splits into 19, 22, 5 and 46,
    // "TWFu".
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned group = unsigned{bytes[at]} << 16 | unsigned{bytes[at + 1]} << 8 |
                               unsigned{bytes[at + 2]};
        text += strictAlphabet[group >> 18];
        text += strictAlphabet[(group >> 12) & 0x3f];
        text += strictAlphabet[(group >> 6) & 0x3f];
        text += strictAlphabet[group & 0x3f];
    }
    if (const std::size_t left = bytes.size() - at; left > 0) {
        // One or two bytes are left here, and the second is read only if it exists. The absent
        // ones count as zero, which gives the zero bits the decoder demands: 4D alone gives 19 and
        // 16, "TQ==".
        const unsigned group =
            unsigned{bytes[at]} << 16 | (left == 2 ? unsigned{bytes[at + 1]} << 8 : 0u);
        text += strictAlphabet[group >> 18];
        text += strictAlphabet[(group >> 12) & 0x3f];
        text += left == 2 ? strictAlphabet[(group >> 6) & 0x3f] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::vector<unsigned char>> strictBase64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Padding only closes the last group: "xx==" or "xxx=".
        const std::size_t padding = !last                 ? 0
                                    : text[at + 3] != '=' ? 0
                                    : text[at + 2] != '=' ? 1
                                                          : 2;
        // Padding places add zero bits, so the group has 24 bits in each case and the shifts below
        // hold. "TQ==" gives 0x4D0000 and the byte 4D; "TR==" gives 0x4D1000 and is refused, since
        // it would otherwise decode to the same byte.
        unsigned group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int value = i < 4 - padding ? strictBase64Value(text[at + i]) : 0;
            if (value < 0)
                return std::nullopt;
            group = group << 6 | static_cast<unsigned>(value);
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<unsigned char>(group));
        // The bits the padding stands for must be zero, so each byte string has one text.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0))
            return std::nullopt;
    }
    return bytes;
}

std::string bytesToHex(const void* data, std::size_t length, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(length * 2);
    // The high four bits come first, so 0x4D becomes "4d". With length 0 the data pointer is not
    // read.
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xF]);
    }
    return text;
}

std::optional<std::vector<unsigned char>> strictHexToBytes(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        // A bad digit refuses the whole text, so "4g" and a "0x" prefix both fail, where
        // hexToBytes would count 0. "4d" gives 4 * 16 + 13 = 77.
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

} // namespace quillar
