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

// The value of key read through its flags; a copy of the stored value when none is on or
// decoding fails.
std::string decodeParameterValue(const JsonMap* map, const char* key, const char* storedValue);

std::optional<std::vector<std::uint8_t>> encryptEnvelope(const char* text,
                                                         const std::uint8_t* key,
                                                         const std::uint8_t* iv);
std::optional<std::string> decryptEnvelope(const std::uint8_t* cipher, std::size_t length,
                                           const std::uint8_t* key, const std::uint8_t* iv);

// The parameter IV of this build.
void parameterIv(std::uint8_t out[envelopeIvSize]);

} // namespace quillar
