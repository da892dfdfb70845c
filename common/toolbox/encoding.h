// UTF-8 and UTF-16, Base64 and hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillar {

// The UTF conversions are exact and refuse invalid input; an empty wide text also gives
// nothing, an empty UTF-8 text an empty wide one.
std::optional<std::u16string> utf8ToWide(const char* text);
std::optional<std::string> wideToUtf8(const char16_t* text);
std::optional<std::string> base64EncodeText(const char* input);
std::string base64Encode(const void* data, std::size_t length);
// Decodes the leading run of Base64 characters (after undoing %2B, %2F, %3D); any bytes.
std::optional<std::string> base64DecodeText(const char* input);
// Length / 2 bytes; a last odd character is ignored, a non-hex character counts as 0.
std::optional<std::vector<std::uint8_t>> hexToBytes(const char* input);
// Two hexadecimal digits per byte, lower case unless upperCase.
std::string bytesToHex(const void* data, std::size_t length, bool upperCase = false);

// The strict forms, for values that must have one meaning only (keys, signatures, ids a page
// sends back). They write no log and need none (encoding_strict.cpp), so that a library of
// its own, the signing adapter, links them without the log.
// Standard alphabet with padding; base64Encode writes the same.
std::string base64Of(std::span<const unsigned char> bytes);
// Only the exact form base64Of writes: padding required, no whitespace, no other alphabet, the
// bits under the padding zero.
std::optional<std::vector<unsigned char>> strictBase64Decode(std::string_view text);
// Two hexadecimal digits (either case) per byte and nothing else; nothing for an odd length or
// any other character.
std::optional<std::vector<unsigned char>> strictHexToBytes(std::string_view text);

} // namespace quillar
