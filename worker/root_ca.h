// This installation's root in the stores of trusted authorities, and out of them again.
#pragma once

#include <optional>
#include <string>

#include "certificate.h"

namespace quillar::worker {

// The installation's root certificate, read and checked from the copy path; nothing (with an
// error line) when it is missing, too large or not a self-signed CA certificate.
std::optional<RootCertificate> installationRoot();

// "-importRootCACert": the root into the machine store and every store of the user. True when
// every store holds it afterwards; the user's stores are updated even when the machine store
// cannot be (no administrator rights).
bool importRootCACert();

// "-removeRootCACert": the root, found by its own bytes and never by a name, out of every store.
// True when no store holds it afterwards.
bool removeRootCACert();

} // namespace quillar::worker
