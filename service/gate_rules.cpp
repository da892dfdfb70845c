// The gate's rules: each step's test and its log lines, without the engine.
#include "gate_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/secure_zero.h"
#include "log/log.h"
#include "toolbox/encoding.h"
#include "toolbox/text.h"

namespace quillar::service {

// Judges a request from plain strings and numbers and builds the headers of its reply, keeping no
// state of its own between calls. The TLS and Host tests need nothing but their argument;
// decodeRequest turns the collected text into a map and wipes what it read. deriveOrigin picks the
// caller's origin without judging it, so its result has to go through isWellFormedOrigin before
// use. replyHeaders applies that same test again, so an origin refused there is not named in a
// reply either.
void writeSeparatorLine() {
    if (logEnabled.load()) {
        writeLog(5, "%s",
                 "===============================================================================");
    }
}

// The names are string literals, so callers must not free them. Null is the sign for an unknown
// number that checkTlsProtocol relies on.
const char* tlsProtocolName(int protocol) {
    switch (protocol) {
    case 2:
        return "TLS 1.0";
    case 3:
        return "TLS 1.1";
    case 4:
        return "TLS 1.2";
    case 5:
        return "TLS 1.3";
    case 200:
        return "DTLS 0.9";
    case 201:
        return "DTLS 1.0";
    case 202:
        return "DTLS 1.2";
    default:
        return nullptr;
    }
}

TlsOutcome checkTlsProtocol(int protocol) {
    const char* name = tlsProtocolName(protocol);
    if (name == nullptr) {
        logWarning("Insecure connection: ", "Unknow connection protocol");
        logWarningInt("", protocol);
        return TlsOutcome::refused;
    }
    // Having a name is not enough: 2 and 3 are refused by number, while 4 passes as "TLS 1.2". A
    // version added to the table is therefore accepted unless it is listed here too.
    if (protocol == 2 || protocol == 3) {
        logWarning("Insecure connection: ", name);
        return TlsOutcome::refused;
    }
    logNormal("TLS version: ", name);
    return TlsOutcome::accepted;
}

bool isLocalHost(const char* host) {
    // strncpy writes no end mark when it fills its limit; the zeroed last byte supplies it. A
    // missing header leaves the buffer empty, which matches neither prefix.
    char buffer[64] = {};
    if (host != nullptr)
        std::strncpy(buffer, host, sizeof buffer - 1);
    logNormal("Host: ", buffer);
    // The colon is part of the prefix, so "localhost.example:80" fails, and so does "localhost"
    // without a port.
    return startsWith("localhost:", buffer) || startsWith("127.0.0.1:", buffer);
}

bool isPrivateNetworkPreflight(const char* method, const char* requestMethod,
                               const char* privateNetwork) {
    // Each null test stands before its strcmp, so an absent header simply gives false.
    return method != nullptr && std::strcmp(method, "OPTIONS") == 0 && requestMethod != nullptr &&
           std::strcmp(requestMethod, "POST") == 0 && privateNetwork != nullptr &&
           std::strcmp(privateNetwork, "true") == 0;
}

JsonMapPtr decodeRequest(std::string data) {
    JsonMapPtr request;
    std::optional<std::string> body = base64DecodeText(data.c_str());
    // Wiped as soon as it is decoded, whether or not decoding worked. The caller should move its
    // text in, since a copy left behind would not be wiped.
    secureZero(data);
    if (body) {
        request.reset(parseJsonMap(body->c_str()));
        secureZero(*body);
    }
    if (!request)
        QUILLAR_LOG_NOMEM();
    return request;
}

std::string urlForLog(std::string_view url) {
    const std::size_t query = url.find('?');
    if (query == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, query + 1)) + "*** (" +
           std::to_string(url.size() - query - 1) + " bytes)";
}

bool isWellFormedOrigin(std::string_view origin) {
    constexpr std::size_t longestHost = 253;
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator > 32)
        return false;
    const std::string_view scheme = origin.substr(0, separator);
    if (!isAsciiLetter(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
        }))
        return false;
    std::string_view rest = origin.substr(separator + 3);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // The position of the bracket bounds the address to 2 to 45 characters: "[::]" closes at
        // 3, the smallest allowed. Only the characters are tested, not the grammar of an IPv6
        // address.
        if (close == std::string_view::npos || close < 3 || close > 46)
            return false;
        host = rest.substr(1, close - 1);
        if (!std::all_of(host.begin(), host.end(),
                         [](char c) { return hexDigitValue(c) >= 0 || c == ':' || c == '.'; }))
            return false;
        rest.remove_prefix(close + 1);
    } else {
        // Without a colon, find gives npos and the whole rest is the host. A slash or an "@" then
        // ends up in it and fails the character test.
        host = rest.substr(0, rest.find(':'));
        if (host.empty() || host.size() > longestHost)
            return false;
        // Labels of letters, digits and inner hyphens, 1 to 63 characters each.
        std::size_t labelStart = 0;
        // Runs one step past the end so that the last label is checked too: in "a.bc" the labels
        // are tested at 1 and at 4. A trailing dot leaves an empty label and is refused.
        for (std::size_t at = 0; at <= host.size(); ++at) {
            if (at < host.size() && host[at] != '.') {
                const char c = host[at];
                if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-')
                    return false;
                continue;
            }
            const std::string_view label = host.substr(labelStart, at - labelStart);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
                return false;
            labelStart = at + 1;
        }
        rest.remove_prefix(host.size());
    }
    if (rest.empty())
        return true;
    // The size counts the colon, so 2 to 6 means one to five digits.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
        return false;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), isAsciiDigit))
        return false;
    // Digits only and at most five of them, so stoul can neither throw nor overflow. 65535 passes
    // and 65536 fails.
    return std::stoul(std::string(rest)) <= 65535;
}

std::optional<std::string> deriveOrigin(const char* origin, const char* referer) {
    logNormal("Referer: ", referer != nullptr ? urlForLog(referer).c_str() : nullptr);
    const std::string originCopy = origin != nullptr ? origin : "";
    logNormal("Origin: ", originCopy.c_str());
    // Browsers send the word "null" for an origin they will not name, so it counts as empty.
    if (!originCopy.empty() && originCopy != "null")
        return originCopy;
    logWarning("Empty origin: ", originCopy.c_str());
    logWarning("Extract origin from referer: ", "Start");
    if (referer == nullptr || referer[0] == '\0' || std::strcmp(referer, "null") == 0) {
        logWarning("Empty Referer: ", referer);
        logWarning("Extract origin from referer: ", "Fail");
        return std::nullopt;
    }
    const std::vector<std::string> pieces = splitText(referer, "/");
    // The pieces are shown from the masked text, so the query never reaches the log.
    const std::string shown = urlForLog(referer);
    const std::vector<std::string> shownPieces = splitText(shown.c_str(), "/");
    for (std::size_t i = 0; i < shownPieces.size(); ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "UrlList[%d]: ", static_cast<int>(i));
        logNormal(title, shownPieces[i].c_str());
    }
    // The three pieces joined below must exist; "localhost/page" gives only two.
    if (pieces.size() < 3) {
        logWarning("", "UrlList error: ");
        logWarning("Extract origin from referer: ", "Fail");
        return std::nullopt;
    }
    std::string derived = pieces[0] + "/" + pieces[1] + "/" + pieces[2];
    logNormal("New Origin: ", derived.c_str());
    return derived;
}

std::vector<ReplyHeader> replyHeaders(bool preflight, const char* origin, const char* connection) {
    std::vector<ReplyHeader> headers;
    // sendReply can pass a null origin, so the prefix test has to stay first: isWellFormedOrigin
    // takes a string_view, which cannot be built from null. The last two tests turn away schemes
    // such as "httpx".
    if (startsWith("http", origin) && isWellFormedOrigin(origin) &&
        (startsWith("http://", origin) || startsWith("https://", origin)))
        headers.push_back({"Access-Control-Allow-Origin", origin});
    // Keeps a cache from handing one origin's reply to another.
    headers.push_back({"Vary", "Origin"});
    // The whole value is compared, so a list such as "keep-alive, Upgrade" gets no Keep-Alive
    // header.
    if (connection != nullptr && equalsIgnoringCase(connection, "keep-alive"))
        headers.push_back({"Keep-Alive", "timeout=15, max=100"});
    if (preflight) {
        headers.push_back({"Access-Control-Allow-Methods", "POST"});
        headers.push_back({"Access-Control-Allow-Private-Network", "true"});
        // Lets the browser reuse the preflight's answer for 30 seconds.
        headers.push_back({"Access-Control-Max-Age", "30"});
    } else {
        headers.push_back({"X-XSS-Protection", "1; mode=block"});
    }
    return headers;
}

} // namespace quillar::service
