// The digest algorithms a page may ask a signature with, and what a token signs for each.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

namespace quillar::sign {

enum class HashAlgorithm { sha256, sha384, sha512 };

// "SHA-256", "SHA-384" or "SHA-512" in any ASCII case; nothing for any other name.
std::optional<HashAlgorithm> hashAlgorithmNamed(std::string_view name);

std::size_t digestSize(HashAlgorithm algorithm);

gnutls_digest_algorithm_t gnutlsDigest(HashAlgorithm algorithm);

// The DER DigestInfo an RSA PKCS#1 v1.5 signature covers (the input of CKM_RSA_PKCS); empty when
// the digest is not of the algorithm's size.
std::vector<unsigned char> digestInfo(HashAlgorithm algorithm,
                                      std::span<const unsigned char> digest);

} // namespace quillar::sign
