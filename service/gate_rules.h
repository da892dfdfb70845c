// The gate's rules, free of the engine: TLS versions, the Host test, the preflight, the request
// decoding, the caller's origin and the reply's headers. Each writes the log lines of its step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/jsonmap.h"

namespace quillar::service {

// The separator line of 79 "=", written only while logging is on.
void writeSeparatorLine();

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
// failure. The text and its decoded form are wiped.
JsonMapPtr decodeRequest(std::string data);

// The caller's origin: Origin when usable, else scheme, empty piece and host of Referer.
// Nothing when neither gives one. The query of Referer (which may carry a page's tokens) is
// masked in the lines it writes.
std::optional<std::string> deriveOrigin(const char* origin, const char* referer);

// Scheme, "://", host (a name, an IPv4 address or a bracketed IPv6 address) and an optional
// ":port", and nothing else: no path, no slash, no user, no blank, no other byte.
bool isWellFormedOrigin(std::string_view origin);

// A URL as the log shows it: the query and anything after it replaced by its length.
std::string urlForLog(std::string_view url);

struct ReplyHeader {
    std::string name;
    std::string value;
};
// The headers a reply carries, given its kind, its origin text and the request's first
// Connection header. Access-Control-Allow-Origin names only a well-formed http or https origin;
// every reply varies by Origin.
std::vector<ReplyHeader> replyHeaders(bool preflight, const char* origin, const char* connection);

} // namespace quillar::service
