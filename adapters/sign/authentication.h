// Authenticate's pieces: the origin a login token is bound to, the site's challenge, the digest
// the key signs and the token the page gets (docs/authentication.md).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "certificate_info.h"
#include "hash_algorithm.h"

namespace quillar::sign {

inline constexpr std::size_t minChallengeCharacters = 44;
inline constexpr std::size_t maxChallengeCharacters = 128;
inline constexpr const char* tokenFormat = "web-eid:1.0";
// The adapter's version, as GetVersion answers it, and the URL of the product and that version
// that each token names ("appVersion").
inline constexpr const char* signAdapterVersion = "1.0.0.0";
inline constexpr const char* tokenAppVersion =
    "https://korventa.invalid/KORVENTAQuillar/QuillarSign/1.0.0.0";

// The page's origin as a token binds it: "scheme://host[:port]", the scheme and host in lower
// case, the scheme's default port left out, no path. Nothing for an origin a login may not come
// from: only https, and http on a loopback host (localhost, 127.0.0.1, [::1]; any port), are
// taken; so is a trailing "/", nothing else after the authority. A host must be ASCII (a
// browser sends a name's ASCII form), without user information, with a port from 1 to 65535.
std::optional<std::string> loginOrigin(std::string_view origin);

// The site's challenge as the page got it: valid UTF-8 of minChallengeCharacters to
// maxChallengeCharacters characters (code points). It is hashed as it is, never decoded.
bool acceptableChallenge(std::string_view challenge);

struct TokenAlgorithm {
    HashAlgorithm hash = HashAlgorithm::sha256;
    bool pss = false;
    std::string name; // "ES256", "ES384", "ES512", "RS256", "PS256"
};

// By the key: EC on P-256, P-384, P-521 with SHA-256, -384, -512; RSA with SHA-256, PKCS#1 v1.5
// or PSS. Nothing for PSS with an EC key.
std::optional<TokenAlgorithm> tokenAlgorithm(const CertificateFacts& facts, bool pss);

// hash(hash(origin) ‖ hash(challenge)), each hash of the UTF-8 bytes with the algorithm's hash:
// what the key signs, so that a site verifies the signature over hash(origin) ‖ hash(challenge).
std::vector<unsigned char> authenticationDigest(HashAlgorithm hash, std::string_view origin,
                                                std::string_view challenge);

// The token: {"unverifiedCertificate", "algorithm", "signature", "format", "appVersion"}, the
// certificate and signature in Base64 (an ECDSA signature as r‖s).
std::string authenticationToken(std::span<const unsigned char> certificate,
                                const std::string& algorithm,
                                std::span<const unsigned char> signature);

} // namespace quillar::sign
