// Encoded request parameters and the AES-256-CBC envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quillar/jsonmap.h>

namespace quillar {

inline constexpr std::size_t envelopeKeySize = 32;
inline constexpr std::size_t envelopeIvSize = 16;
inline constexpr std::size_t aesBlockSize = 16;
inline constexpr char envelopePrefix[] = "QuillarAESCBC";

// The value of key read through its flags; a copy of the stored value when none is on or
// decoding fails.
std::string decodeParameterValue(const JsonMap* map, const char* key, const char* storedValue);

// "QuillarAESCBC" + text + NUL, PKCS#7-padded, AES-256-CBC; null on failure.
std::optional<std::vector<std::uint8_t>> encryptEnvelope(const char* text, const std::uint8_t* key,
                                                         const std::uint8_t* iv);
// The text after the prefix (up to its first NUL), or the whole plain text when the prefix is
// missing; null on a bad length, bad padding or a cipher failure (with a warning line).
std::optional<std::string> decryptEnvelope(const std::uint8_t* cipher, std::size_t length,
                                           const std::uint8_t* key, const std::uint8_t* iv);

// Raw AES-256-CBC over whole blocks (no padding), in place. 0, or the cipher library's
// negative error code; a length that is not a non-zero multiple of 16 is refused.
int aes256CbcEncrypt(std::uint8_t* data, std::size_t length, const std::uint8_t* key,
                     const std::uint8_t* iv);
int aes256CbcDecrypt(std::uint8_t* data, std::size_t length, const std::uint8_t* key,
                     const std::uint8_t* iv);

// The parameter IV of this build.
void parameterIv(std::uint8_t out[envelopeIvSize]);

} // namespace quillar
