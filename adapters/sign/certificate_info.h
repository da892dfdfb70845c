// What a page is told about a token's certificate, and the JSON and Base64 forms it is told in.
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
};

// Nothing, and the problem, for bytes that are not one DER certificate or whose key is neither
// RSA nor EC on P-256, P-384 or P-521.
std::optional<CertificateFacts> describeCertificate(std::span<const unsigned char> der,
                                                    std::string& problem);

// {"id", "token", the facts in declaration order, "certificate": Base64 of the DER}.
std::string certificateJson(const CertificateFacts& facts, std::string_view id,
                            std::string_view token, std::span<const unsigned char> der);

// A JSON string literal of the text; bytes that are not UTF-8 become U+FFFD, so the answer is
// always valid JSON whatever a token holds.
std::string jsonString(std::string_view text);

// Standard alphabet with padding.
std::string base64(std::span<const unsigned char> bytes);
// Only the exact form base64() writes: padding required, no whitespace, unused bits zero.
std::optional<std::vector<unsigned char>> fromBase64(std::string_view text);

} // namespace quillar::sign
