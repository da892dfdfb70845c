// The CMS SignedData (CAdES baseline B) built around the one signature a token makes.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hash_algorithm.h"

namespace quillar::sign {

// A signature as PKCS#11 gives it: RSA PKCS#1 v1.5 the signature bytes (the signer makes the
// DigestInfo itself, see digestInfo()), ECDSA r‖s with each half the curve's size. On failure
// the code is the signer's own and is passed on unchanged.
struct SignatureResult {
    int code = 0;
    std::vector<unsigned char> signature;
};
using DigestSigner =
    std::function<SignatureResult(HashAlgorithm, std::span<const unsigned char> digest)>;

// On success code 0 and the DER; on failure no DER, the code (the signer's, or one of the cms
// codes below) and a problem text for the log.
struct CmsResult {
    int code = 0;
    std::string problem;
    std::vector<unsigned char> der;
};

// The failures signData finds itself; a signer's codes must be other numbers.
inline constexpr int cmsUnusableCertificate = -1; // not a certificate; a key not RSA or ECDSA
inline constexpr int cmsBadSignature = -2; // wrong size, or not made by the certificate's key
inline constexpr int cmsNotEncodable = -3; // a signing time outside years 0-9999, hashing failed

// Signed attributes: content type (id-data), message digest, signing time, signing certificate
// v2 (SHA-256 of the signer's certificate with its issuer and serial). Certificates: the
// signer's and the other ones that can be read, each once. Detached: no eContent. The signer is
// called at most once, never when the certificate is unusable.
CmsResult signData(std::span<const unsigned char> data, bool detached, HashAlgorithm algorithm,
                   std::span<const unsigned char> signerCertificateDer,
                   const std::vector<std::vector<unsigned char>>& otherCertificatesDer,
                   const DigestSigner& signer, std::chrono::system_clock::time_point signingTime);

} // namespace quillar::sign
