// Comparison of version texts such as "1.2.0.15".
#pragma once

namespace quillar {

// Parts split at "." or ",", compared as numbers where both are numbers: 0 equal, -1 first
// lower, 1 first higher, 2 differing as text, 3 different number of parts,
// ResultCode::unreadable for a missing text, ResultCode::badParameter for an empty part.
int compareVersion(const char* versionA, const char* versionB);

} // namespace quillar
