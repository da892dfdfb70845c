// The application protocol's single entry point: a page's request map in, the answer map out.
#pragma once

#include <cstdint>

#include <quillar/jsonmap.h>

namespace quillar::service {

// Finds or creates the caller's session, answers the service's own functions and forwards the
// others to the session's adapter. Null when the request or the origin is missing. The caller
// owns the answer. Runs under dispatchLock() (sessions.h).
JsonMap* dispatchRequest(std::uint32_t processId, const JsonMap* request, const char* origin);

} // namespace quillar::service
