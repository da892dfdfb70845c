// The installation's own certificates: a root made per installation, the service's certificate
// issued by it, and the files the service and the worker read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// Makes a new root (P-384) and a service certificate (P-256) issued by it and writes them into
// the folder; the root's private key is wiped and never leaves memory. Each failure writes an
// error line; nothing on failure.
std::optional<InstalledCertificate> makeInstallationCertificate(const std::string& folder);

} // namespace quillar
