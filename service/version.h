// The service's version: answered to pages as "ServerVersion", compared with their
// "minServerVersion", and written to the version file of the copy path.
#pragma once

namespace quillar::service {

inline constexpr const char* serviceVersion = "3.0.23.0721";

} // namespace quillar::service
