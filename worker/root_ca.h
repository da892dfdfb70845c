// This installation's root in the stores of trusted authorities, and out of them again; the
// installation's earlier roots, kept so that an import after a renewal takes them out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "certificate.h"

namespace quillar::worker {

// The installation's root certificate, read and checked from the copy path; nothing (with an
// error line) when it is missing, too large or not a self-signed CA certificate.
std::optional<RootCertificate> installationRoot();

// "-importRootCACert [-user]": the root into the machine store (never with userOnly, whoever
// runs it) and every store of the user, and the installation's earlier roots out of the same
// stores. When every store of the user is done, the root's fingerprint goes into
// importedroot.txt; otherwise that file is removed, so that the monitor tries again. True when
// every store is done; the user's stores are updated even when the machine store cannot be (no
// administrator rights).
bool importRootCACert(bool userOnly);

// "-removeRootCACert": the root and the earlier ones, each found by its own bytes and never by a
// name, out of every store; importedroot.txt goes. True when no store holds them afterwards.
bool removeRootCACert();

// The roots previousroots.pem in the folder holds, oldest first; blocks that are not a root are
// left out.
std::vector<RootCertificate> previousRoots(const std::string& folder);

// Before a new root replaces the folder's root.crt: that root is added to previousroots.pem
// (unless it is there already; the file keeps the newest previousRootsKept). True when there is
// nothing to keep or it is kept; false (with an error line) when the file cannot be written.
bool keepPreviousRoot(const std::string& folder);
inline constexpr std::size_t previousRootsKept = 16;

} // namespace quillar::worker
