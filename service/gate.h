// The request gate: the engine's callbacks for every listener, and their pure parts.
#pragma once

#include <microhttpd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonmap.h"

namespace quillar::service {

// Gate result codes of the reply's "result" entry.
inline constexpr int resultNoTlsProtocol = 61001;
inline constexpr int resultNotLocalHost = 61904;
inline constexpr int resultNoOrigin = 61012;

// The collected "Parameter" text is refused (connection closed, no reply) beyond this size, so
// that no page can make the service hold unbounded memory.
inline constexpr std::size_t maxParameterSize = std::size_t{1} << 20;

// The engine's callbacks.
MHD_Result answerRequest(void* closure, MHD_Connection* connection, const char* url,
                         const char* method, const char* version, const char* uploadData,
                         std::size_t* uploadDataSize, void** requestState);
MHD_Result iteratePost(void* requestState, MHD_ValueKind kind, const char* key,
                       const char* fileName, const char* contentType,
                       const char* transferEncoding, const char* data, std::uint64_t offset,
                       std::size_t size);
void requestCompleted(void* closure, MHD_Connection* connection, void** requestState,
                      MHD_RequestTerminationCode code);
MHD_Result checkClientAddress(void* closure, const sockaddr* address, socklen_t length);
__attribute__((format(printf, 2, 0))) void logEngineMessage(void* closure, const char* format,
                                                            va_list arguments);

// Builds and queues the reply: the serialised reply map (wiped after use) with status 200, or
// the preflight answer with status 204. MHD_NO when there is nothing to send.
MHD_Result sendReply(MHD_Connection* connection, bool preflight, JsonMapPtr reply,
                     const char* origin);

// The separator line of 79 "=", written only while logging is on.
void writeSeparatorLine();

// Pure parts, each writing the lines of its step.

enum class TlsOutcome { accepted, refused };
// The name of a GnuTLS protocol number for the "TLS version: " line and whether it may go on;
// TLS 1.0, 1.1 and unknown numbers are refused (the lines say so).
TlsOutcome checkTlsProtocol(int protocol);
// The table itself: the protocol's name, or null for an unknown number.
const char* tlsProtocolName(int protocol);

// The Host header names the loopback host (a prefix test on its first 63 characters).
bool isLocalHost(const char* host);

// "OPTIONS" with Access-Control-Request-Method "POST" and -Private-Network "true", exactly.
bool isPrivateNetworkPreflight(const char* method, const char* requestMethod,
                               const char* privateNetwork);

// The request map from the collected "Parameter" text (Base64 of a JSON object); null on
// failure.
JsonMapPtr decodeRequest(std::string data);

// The caller's origin: Origin when usable, else scheme, empty piece and host of Referer.
// Nothing when neither gives one.
std::optional<std::string> deriveOrigin(const char* origin, const char* referer);

struct ReplyHeader {
    std::string name;
    std::string value;
};
// The headers a reply carries, given its kind, its origin text and the request's first
// Connection header.
std::vector<ReplyHeader> replyHeaders(bool preflight, const char* origin, const char* connection);

} // namespace quillar::service
