// Files of an installation in the copy path, shared by the service and the worker.
#pragma once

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

} // namespace quillar
