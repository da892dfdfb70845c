// The encrypted envelope: "QuillarAESCBC" + text + NUL, PKCS#7 padding, AES-256-CBC.
#include "json/params.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include <gnutls/gnutls.h>

#include "base/scope_guard.h"
#include "log/log.h"
#include "platform/crypto/random.h"

namespace quillar {

namespace {

// Turns a text into padded, encrypted blocks that start with a known prefix, and turns such blocks
// back into the text. Encryption lays out the whole plain text in one buffer and hands it to
// aes256CbcEncrypt; decryption works on a copy through aes256CbcDecrypt, then checks the padding
// before it looks for the prefix. Failures end in an empty optional, and the caller must use the
// same key and IV in both directions.
constexpr std::size_t prefixLength = sizeof envelopePrefix - 1;

// The deployment's IV as four 32-bit words; the bytes are put together only when asked for.
constexpr std::uint32_t parameterIvWords[] = {QUILLAR_PARAMETER_IV};
static_assert(std::size(parameterIvWords) * 4 == envelopeIvSize, "the IV is four 32-bit words");

// The line comes from the caller because __LINE__ in here would be the same for every failure. A
// negative code shows its two's complement form in hexadecimal, so -1 reads 0xFFFFFFFF.
void logCipherFailure(int code, int line) {
    char text[160];
    std::snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code,
                  static_cast<unsigned>(code), line, __FILE__);
    logWarning("", text);
}

} // namespace

void parameterIv(std::uint8_t out[envelopeIvSize]) {
    for (std::size_t word = 0; word < std::size(parameterIvWords); ++word) {
        for (std::size_t byte = 0; byte < 4; ++byte) {
            // The highest byte goes first on any machine: the word 0x01020304 gives the bytes 01
            // 02 03 04.
            out[word * 4 + byte] =
                static_cast<std::uint8_t>(parameterIvWords[word] >> (24 - 8 * byte));
        }
    }
}

std::optional<std::vector<std::uint8_t>> encryptEnvelope(const char* text, const std::uint8_t* key,
                                                         const std::uint8_t* iv) {
    if (text == nullptr || key == nullptr || iv == nullptr) {
        QUILLAR_LOG_NULL(text == nullptr ? "text" : (key == nullptr ? "key" : "iv"));
        return std::nullopt;
    }
    const std::size_t textLength = std::strlen(text);
    const std::size_t plainLength = prefixLength + textLength + 1;
    // PKCS#7 adds at least one byte. "hello" makes 13 + 5 + 1 = 19 bytes, padded to 32 with 13
    // bytes of value 13; "ab" makes exactly 16 and gains a full block of sixteen.
    const std::size_t padded = (plainLength / aesBlockSize + 1) * aesBlockSize;
    std::vector<std::uint8_t> buffer;
    if (!guardAllocation(
            [&] {
                buffer.resize(padded);
                return true;
            },
            false))
        return std::nullopt;
    std::memcpy(buffer.data(), envelopePrefix, prefixLength);
    std::memcpy(buffer.data() + prefixLength, text, textLength);
    buffer[prefixLength + textLength] = 0;
    std::memset(buffer.data() + plainLength, static_cast<int>(padded - plainLength),
                padded - plainLength);
    // Encrypted in place, so the plain text does not outlive this call.
    const int status = aes256CbcEncrypt(buffer.data(), buffer.size(), key, iv);
    if (status < 0) {
        logCipherFailure(status, __LINE__);
        // After a failure the buffer may still hold the plain text, so it is overwritten before
        // its memory is released.
        platform::wipeWithRandom(buffer.data(), buffer.size());
        return std::nullopt;
    }
    return buffer;
}

std::optional<std::string> decryptEnvelope(const std::uint8_t* cipher, std::size_t length,
                                           const std::uint8_t* key, const std::uint8_t* iv) {
    if (cipher == nullptr || key == nullptr || iv == nullptr) {
        QUILLAR_LOG_NULL(cipher == nullptr ? "cipher" : (key == nullptr ? "key" : "iv"));
        return std::nullopt;
    }
    if (length == 0 || length % aesBlockSize != 0) {
        logCipherFailure(GNUTLS_E_INVALID_REQUEST, __LINE__);
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain;
    if (!guardAllocation(
            [&] {
                // The cipher works in place, so the caller's const input is copied first.
                plain.assign(cipher, cipher + length);
                return true;
            },
            false))
        return std::nullopt;
    // Declared after plain, so it runs while the vector's memory is still alive, on each return
    // below.
    const ScopeGuard wipe([&] { platform::wipeWithRandom(plain.data(), plain.size()); });

    const int status = aes256CbcDecrypt(plain.data(), length, key, iv);
    if (status < 0) {
        logCipherFailure(status, __LINE__);
        return std::nullopt;
    }
    const std::size_t padding = plain[length - 1];
    // The range test comes first: length is at least 16 here, so a count of at most 16 keeps the
    // loop below inside the buffer.
    bool padded = padding >= 1 && padding <= aesBlockSize;
    for (std::size_t i = 0; padded && i < padding; ++i)
        padded = plain[length - 1 - i] == padding;
    if (!padded) {
        logCipherFailure(GNUTLS_E_DECRYPTION_FAILED, __LINE__);
        return std::nullopt;
    }
    // A block made only of padding leaves 0, which gives an empty text, not a failure.
    const std::size_t plainLength = length - padding;
    return guardAllocation(
        [&] {
            const auto* text = reinterpret_cast<const char*>(plain.data());
            if (plainLength >= prefixLength &&
                std::memcmp(text, envelopePrefix, prefixLength) == 0) {
                logNormal("AES: ", "Remove prefix");
                // For "hello", 32 bytes less 13 of padding and 13 of prefix leave room for 6; the
                // zero is found at offset 5, so five characters are returned.
                const std::size_t room = plainLength - prefixLength;
                const void* end = std::memchr(text + prefixLength, '\0', room);
                return std::optional<std::string>(
                    std::in_place, text + prefixLength,
                    end != nullptr ? static_cast<const char*>(end) - (text + prefixLength) : room);
            }
            // Without the prefix no ending zero is looked for, so zero bytes stay in the returned
            // text.
            return std::optional<std::string>(std::in_place, text, plainLength);
        },
        std::nullopt);
}

} // namespace quillar
