// The installation's own certificates: a root made per installation, the service's certificate
// issued by it, and the files the service and the worker read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillar {

struct InstalledCertificate {
    std::string chainFile; // service certificate then root, PEM
    std::string keyFile;   // the service certificate's private key, PEM, mode 0600
    std::string rootFile;  // the root certificate, PEM
    std::string datesFile; // the service certificate's NotBefore and NotAfter in seconds
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
    std::int64_t rootNotAfter = 0;
};

// How long the certificates made now are valid.
inline constexpr std::int64_t rootValidDays = 20 * 365 + 5;
inline constexpr std::int64_t serviceValidDays = 825;

// A root certificate as read back from its file.
struct RootCertificate {
    std::string pem;           // as GnuTLS writes it again
    std::string fingerprint;   // SHA-256 of the DER form, lower-case hex
    bool loopbackOnly = false; // carries critical name constraints
};

// Root files are small; a larger one is refused unread.
inline constexpr std::size_t rootFileLimit = 64 * 1024;

// The one self-signed CA certificate of the PEM text; nothing (and the problem) for anything
// else: no certificate, a truncated one, several, an end-entity one, a broken signature.
std::optional<RootCertificate> readRootCertificate(std::string_view pemText, std::string& problem);

// Makes a new root (P-384) and a service certificate (P-256) issued by it and writes them into
// the folder; the root's private key is wiped and never leaves memory. Each failure writes an
// error line; nothing on failure.
std::optional<InstalledCertificate> makeInstallationCertificate(const std::string& folder);

} // namespace quillar
