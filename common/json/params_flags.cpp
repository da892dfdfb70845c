// Request values sent in an encoded form, announced by a companion flag key.
#include "json/params.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "platform/crypto/random.h"
#include "toolbox/encoding.h"
#include "toolbox/text.h"
#include "json/jsonmap.h"

namespace quillar {

namespace {

constexpr char sharedSecretKey[] = "Quillar_share_secret";

// Flags are read as stored, never through the flags themselves.
bool flagIsOn(const JsonMap* map, const char* key, const char* suffix) {
    const std::optional<std::string> flag =
        getJsonMapRawValue(map, (std::string(key) + suffix).c_str());
    return flag && compareJsonKeys(flag->c_str(), "true") == 0;
}

// The stored text as a C text would read it: up to its first NUL.
std::string textOf(const std::optional<std::string>& decoded, const char* storedValue) {
    if (!decoded) {
        QUILLAR_LOG_NOMEM();
        return storedValue;
    }
    return std::string(decoded->c_str());
}

std::string decryptParameter(const JsonMap* map, const char* storedValue) {
    displayParameters(map);
    logNormal("find key: ", sharedSecretKey);
    std::optional<std::string> secret = getJsonMapRawValue(map, sharedSecretKey);
    if (!secret) {
        QUILLAR_LOG_NOMEM();
        return storedValue;
    }
    if (secret->size() < envelopeKeySize) {
        // The key is the secret's first 32 bytes; a shorter secret is not padded out.
        logWarning("Shared secret too short: ", sharedSecretKey);
        platform::wipeWithRandom(secret->data(), secret->size());
        return storedValue;
    }
    std::optional<std::vector<std::uint8_t>> cipher = hexToBytes(storedValue);
    std::optional<std::string> plain;
    if (cipher) {
        const std::size_t length = std::min(cipher->size(), std::strlen(storedValue) / 2);
        std::uint8_t iv[envelopeIvSize];
        parameterIv(iv);
        plain = decryptEnvelope(cipher->data(), length,
                                reinterpret_cast<const std::uint8_t*>(secret->data()), iv);
    }
    platform::wipeWithRandom(secret->data(), secret->size());
    if (!plain) {
        QUILLAR_LOG_NOMEM();
        return storedValue;
    }
    return std::move(*plain);
}

} // namespace

std::string decodeParameterValue(const JsonMap* map, const char* key, const char* storedValue) {
    if (storedValue == nullptr) {
        QUILLAR_LOG_NULL("inputValue");
        return {};
    }
    if (map == nullptr || key == nullptr) {
        QUILLAR_LOG_NULL(map == nullptr ? "inputQuillarJson" : "inputKey");
        return storedValue;
    }
    std::optional<std::string> decoded = guardAllocation(
        [&]() -> std::optional<std::string> {
            // At most one flag applies: the first that is on, in this order.
            if (flagIsOn(map, key, "_QuillarEncryptFlag"))
                return decryptParameter(map, storedValue);
            if (flagIsOn(map, key, "_QuillarFlag"))
                return textOf(replaceAll(storedValue, "*", "\\"), storedValue);
            if (flagIsOn(map, key, "_QuillarSlashFlag"))
                return textOf(replaceAll(storedValue, "==QuillarSlash==", "\\"), storedValue);
            if (flagIsOn(map, key, "_QuillarBase64Flag"))
                return textOf(base64DecodeText(storedValue), storedValue);
            return std::nullopt;
        },
        std::nullopt);
    if (!decoded)
        return storedValue; // no flag on, or out of memory
    return std::move(*decoded);
}

} // namespace quillar
