// The request gate: the engine's callbacks for every listener. Each request is collected, checked
// by the gate's rules (gate_rules.h), dispatched and answered here.
#pragma once

#include <microhttpd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "json/jsonmap.h"

namespace quillar::service {

// The collected "Parameter" text is refused (connection closed, no reply) beyond this size, so
// that no page can make the service hold unbounded memory.
inline constexpr std::size_t maxParameterSize = std::size_t{1} << 20;

MHD_Result answerRequest(void* closure, MHD_Connection* connection, const char* url,
                         const char* method, const char* version, const char* uploadData,
                         std::size_t* uploadDataSize, void** requestState);
MHD_Result iteratePost(void* requestState, MHD_ValueKind kind, const char* key,
                       const char* fileName, const char* contentType, const char* transferEncoding,
                       const char* data, std::uint64_t offset, std::size_t size);
void requestCompleted(void* closure, MHD_Connection* connection, void** requestState,
                      MHD_RequestTerminationCode code);
MHD_Result checkClientAddress(void* closure, const sockaddr* address, socklen_t length);
__attribute__((format(printf, 2, 0))) void logEngineMessage(void* closure, const char* format,
                                                            va_list arguments);

// Builds and queues the reply: the serialised reply map (wiped after use) with status 200, or
// the preflight answer with status 204. MHD_NO when there is nothing to send.
MHD_Result sendReply(MHD_Connection* connection, bool preflight, JsonMapPtr reply,
                     const char* origin);

} // namespace quillar::service
