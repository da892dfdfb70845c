#include "hash_algorithm.h"

#include <array>

#include "base/ascii.h"

namespace quillar::sign {

namespace {

// DigestInfo ::= SEQUENCE { AlgorithmIdentifier { hash OID, NULL }, OCTET STRING digest }: all
// but the digest, which is always the last 32, 48 or 64 bytes.
constexpr std::array<unsigned char, 19> sha256Prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<unsigned char, 19> sha384Prefix{0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<unsigned char, 19> sha512Prefix{0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x03, 0x05, 0x00, 0x04, 0x40};

} // namespace

std::optional<HashAlgorithm> hashAlgorithmNamed(std::string_view name) {
    if (equalsIgnoringCase(name, "SHA-256"))
        return HashAlgorithm::sha256;
    if (equalsIgnoringCase(name, "SHA-384"))
        return HashAlgorithm::sha384;
    if (equalsIgnoringCase(name, "SHA-512"))
        return HashAlgorithm::sha512;
    return std::nullopt;
}

std::size_t digestSize(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HashAlgorithm::sha256:
        return 32;
    case HashAlgorithm::sha384:
        return 48;
    case HashAlgorithm::sha512:
        return 64;
    }
    return 0;
}

gnutls_digest_algorithm_t gnutlsDigest(HashAlgorithm algorithm) {
    switch (algorithm) {
    case HashAlgorithm::sha256:
        return GNUTLS_DIG_SHA256;
    case HashAlgorithm::sha384:
        return GNUTLS_DIG_SHA384;
    case HashAlgorithm::sha512:
        return GNUTLS_DIG_SHA512;
    }
    return GNUTLS_DIG_UNKNOWN;
}

std::vector<unsigned char> digestInfo(HashAlgorithm algorithm,
                                      std::span<const unsigned char> digest) {
    if (digest.size() != digestSize(algorithm))
        return {};
    const auto& prefix = algorithm == HashAlgorithm::sha256   ? sha256Prefix
                         : algorithm == HashAlgorithm::sha384 ? sha384Prefix
                                                              : sha512Prefix;
    std::vector<unsigned char> info(prefix.begin(), prefix.end());
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

} // namespace quillar::sign
