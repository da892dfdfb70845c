// The version checks of a new session and the installer's version for the answer.
#pragma once

#include <string>

#include <quillar/jsonmap.h>

namespace quillar::service {

// Checks "minServerVersion" and "minLibVersion" of the request against the service and the
// slot's adapter, puts "ServerVersion" and "LibVersion" into the answer and reads the installer
// version named by "InstallerName". 0, or ResultCode::serviceTooOld or adapterTooOld after
// releasing the slot.
int checkVersions(const JsonMap* request, int slot, JsonMap* answer);

// Reads <copy path>/<name without its first ".exe">Version.txt into the answer and the slot.
void readInstallerVersion(const std::string& cleanedName, int slot, JsonMap* answer);

} // namespace quillar::service
