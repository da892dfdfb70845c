// What a page is told about a token's certificate, what its key may be used for, and the JSON it
// is told in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillar::sign {

struct CertificateFacts {
    std::string subject, issuer;       // RFC 4514 text as GnuTLS writes it
    std::string serialNumber;          // upper-case hexadecimal, no leading zero bytes
    std::string notBefore, notAfter;   // "2026-12-16T08:00:00Z"
    std::string keyType;               // "EC" or "RSA"
    unsigned keySize = 0;              // RSA modulus bits; EC the curve's bits
    std::string curve;                 // "P-256", "P-384", "P-521"; "" for RSA
    std::vector<std::string> keyUsage; // names of the bits set; empty without the extension
    bool hasExtendedKeyUsage = false;  // the extension is there
    bool clientAuth = false;           // its purposes include TLS client authentication
    std::string commonName, organization; // the subject's first of each; "" when missing
};

// What a key may be used for, by its certificate:
//   an authentication certificate: its extended key usage includes clientAuth and its key usage
//   lacks nonRepudiation (no key usage at all lacks it too). SignHash and SignData refuse it.
//   Authenticate takes a certificate whose key usage has digitalSignature and whose extended
//   key usage, when it has one, includes clientAuth.
// A certificate that no rule keeps from either is both; one may also be neither.
bool forSigning(const CertificateFacts& facts);
bool forAuthentication(const CertificateFacts& facts);

// The certificate as a person reads it in a dialog: "Maria Example, Example Office" (the common
// name, then the organisation); the common name alone without an organisation; the subject's
// distinguished name when it has no common name.
std::string readableName(const CertificateFacts& facts);

// Nothing, and the problem, for bytes that are not one DER certificate or whose key is neither
// RSA nor EC on P-256, P-384 or P-521.
std::optional<CertificateFacts> describeCertificate(std::span<const unsigned char> der,
                                                    std::string& problem);

// {"id", "token", "subject", "issuer", "serialNumber", "notBefore", "notAfter", "keyType",
//  "keySize", "curve", "keyUsage", "purpose": ["authentication" and/or "signing"],
//  "certificate": Base64 of the DER}.
std::string certificateJson(const CertificateFacts& facts, std::string_view id,
                            std::string_view token, std::span<const unsigned char> der);

// A JSON string literal of the text; bytes that are not UTF-8 become U+FFFD, so the answer is
// always valid JSON whatever a token holds.
std::string jsonString(std::string_view text);

} // namespace quillar::sign
