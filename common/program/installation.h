// Files of an installation in the copy path, shared by the service and the worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/product.h"

namespace quillar {

// The service's certificate chain (PEM), read by the service at start.
inline constexpr const char* certificateFile = "data.dat";
// The service certificate's private key (PEM), mode 0600, readable by the user alone.
inline constexpr const char* keyFile = "data.key";
// The installation's root certificate (PEM, public), imported into trust stores by the worker.
inline constexpr const char* rootCertificateFile = "root.crt";
// The service certificate's NotBefore and NotAfter as two lines of seconds since 1970.
inline constexpr const char* certificateDatesFile = "certdate.txt";
// The installation's earlier roots (PEM blocks, oldest first), mode 0600: kept when a new root
// replaces one, so that the next import takes them out of the stores again.
inline constexpr const char* previousRootsFile = "previousroots.pem";
// The fingerprint (as certificateFingerprint gives it) of the root last put into every store of
// the user, one line, mode 0600: the monitor imports only a root it does not name.
inline constexpr const char* importedRootFile = "importedroot.txt";

// SHA-256 of the DER form of the one certificate in the PEM text, lower-case hex; nothing when
// the text holds no certificate or several.
std::optional<std::string> certificateFingerprint(std::string_view pemText);

} // namespace quillar
