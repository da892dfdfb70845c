// Big5 text to UTF-8 with the system's code page 950 (MultiByteToWideChar).
#include "platform/system/codepage.h"

#include <windows.h>

#include <climits>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {

namespace {

constexpr UINT big5 = 950;
constexpr wchar_t replacement = 0xFFFD;

// The user-defined areas (lead bytes 0x81-0xA0 and 0xFA-0xFE): Windows maps them to private
// code points that mean nothing without the user's own font; they count as not Big5, as they
// do for the other systems' code page 950.
bool userDefinedLead(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0xA0) || (byte >= 0xFA && byte <= 0xFE);
}

// The UTF-16 of the bytes when every one of them is Big5; nothing otherwise.
bool convertStrictly(std::string_view bytes, std::wstring& out) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    const int length = static_cast<int>(bytes.size());
    const int needed =
        ::MultiByteToWideChar(big5, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (needed <= 0)
        return false;
    out.resize(static_cast<std::size_t>(needed));
    return ::MultiByteToWideChar(big5, MB_ERR_INVALID_CHARS, bytes.data(), length, out.data(),
                                 needed) == needed;
}

bool hasUserDefinedCharacter(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte < 0x80)
            continue;
        if (userDefinedLead(byte))
            return true;
        if (::IsDBCSLeadByteEx(big5, byte))
            ++at; // its trail byte may look like anything
    }
    return false;
}

// One character at a time: without MB_ERR_INVALID_CHARS the system swallows the byte after a
// bad lead byte and writes "?", so each character is converted strictly on its own, and a byte
// that starts no character becomes U+FFFD with decoding going on at the next byte.
std::wstring convertEachCharacter(std::string_view bytes) {
    std::wstring wide;
    wide.reserve(bytes.size());
    std::wstring one;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte < 0x80) {
            wide.push_back(static_cast<wchar_t>(byte));
            ++at;
            continue;
        }
        const std::size_t length = ::IsDBCSLeadByteEx(big5, byte) ? 2 : 1;
        if (!userDefinedLead(byte) && at + length <= bytes.size() &&
            convertStrictly(bytes.substr(at, length), one) && one.size() == 1) {
            wide += one;
            at += length;
        } else {
            wide.push_back(replacement);
            ++at;
        }
    }
    return wide;
}

} // namespace

std::string big5ToUtf8(std::string_view text) {
    std::wstring wide;
    if (hasUserDefinedCharacter(text) || !convertStrictly(text, wide))
        wide = convertEachCharacter(text);
    return win::toUtf8(wide);
}

} // namespace quillar::platform
