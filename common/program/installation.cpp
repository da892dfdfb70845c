// The fingerprint that names an installation's root in its files.
#include "program/installation.h"

#include <array>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "platform/crypto/trust_lists.h"
#include "toolbox/encoding.h"

namespace quillar {

std::optional<std::string> certificateFingerprint(std::string_view pemText) {
    const std::vector<std::string> bodies = platform::certificateBodies(pemText);
    if (bodies.size() != 1)
        return std::nullopt;
    const std::optional<std::string> der = base64DecodeText(bodies.front().c_str());
    if (!der || der->empty())
        return std::nullopt;
    std::array<unsigned char, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der->data(), der->size(), digest.data()) < 0)
        return std::nullopt;
    return bytesToHex(digest.data(), digest.size());
}

} // namespace quillar
