#include "authentication.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/ascii.h"
#include "toolbox/encoding.h"

namespace quillar::sign {

namespace {

bool loopbackHost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A registered name or an IPv4 address: letters, digits, "-", "."; never empty.
bool plainHost(std::string_view host) {
    if (host.empty())
        return false;
    for (const char c : host)
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-' && c != '.')
            return false;
    return true;
}

// An IPv6 literal in brackets: hexadecimal digits, ":" and "." (an embedded IPv4 address).
bool bracketedHost(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return false;
    for (const char c : host.substr(1, host.size() - 2))
        if (hexDigitValue(c) < 0 && c != ':' && c != '.')
            return false;
    return true;
}

} // namespace

std::optional<std::string> loginOrigin(std::string_view origin) {
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = lowerAsciiCopy(origin.substr(0, separator));
    if (scheme != "https" && scheme != "http")
        return std::nullopt;
    std::string_view authority = origin.substr(separator + 3);
    if (authority.ends_with('/'))
        authority.remove_suffix(1);
    if (authority.find_first_of("/?#@\\") != std::string_view::npos)
        return std::nullopt;
    // The port follows the last ":" after an IPv6 literal's "]".
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    std::string_view host = authority;
    std::string_view port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5)
            return std::nullopt;
        unsigned number = 0;
        for (const char c : port) {
            if (!isAsciiDigit(c))
                return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number == 0 || number > 65535)
            return std::nullopt;
        port = port.substr(port.find_first_not_of('0')); // "0443" is 443
        if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
            port = {};
    }
    if (!plainHost(host) && !bracketedHost(host))
        return std::nullopt;
    const std::string lowerHost = lowerAsciiCopy(host);
    if (scheme == "http" && !loopbackHost(lowerHost))
        return std::nullopt;
    std::string serialised = scheme + "://" + lowerHost;
    if (!port.empty()) {
        serialised += ':';
        serialised += port;
    }
    return serialised;
}

bool acceptableChallenge(std::string_view challenge) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < challenge.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(challenge[at]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : low;   // overlong
            high = lead == 0xed ? 0x9f : high; // surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            low = lead == 0xf0 ? 0x90 : low;   // overlong
            high = lead == 0xf4 ? 0x8f : high; // above U+10FFFF
        } else
            return false;
        if (at + length > challenge.size())
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(challenge[at + i]);
            if (i == 1 ? next < low || next > high : next < 0x80 || next > 0xbf)
                return false;
        }
        at += length;
    }
    return characters >= minChallengeCharacters && characters <= maxChallengeCharacters;
}

std::optional<TokenAlgorithm> tokenAlgorithm(const CertificateFacts& facts, bool pss) {
    if (facts.keyType == "RSA")
        return TokenAlgorithm{HashAlgorithm::sha256, pss, pss ? "PS256" : "RS256"};
    if (facts.keyType != "EC" || pss)
        return std::nullopt;
    if (facts.curve == "P-256")
        return TokenAlgorithm{HashAlgorithm::sha256, false, "ES256"};
    if (facts.curve == "P-384")
        return TokenAlgorithm{HashAlgorithm::sha384, false, "ES384"};
    if (facts.curve == "P-521")
        return TokenAlgorithm{HashAlgorithm::sha512, false, "ES512"};
    return std::nullopt;
}

std::vector<unsigned char> authenticationDigest(HashAlgorithm hash, std::string_view origin,
                                                std::string_view challenge) {
    const gnutls_digest_algorithm_t digest = gnutlsDigest(hash);
    const std::size_t size = digestSize(hash);
    std::vector<unsigned char> message(2 * size);
    std::vector<unsigned char> result(size);
    if (gnutls_hash_fast(digest, origin.data(), origin.size(), message.data()) < 0 ||
        gnutls_hash_fast(digest, challenge.data(), challenge.size(), message.data() + size) < 0 ||
        gnutls_hash_fast(digest, message.data(), message.size(), result.data()) < 0)
        return {};
    return result;
}

std::string authenticationToken(std::span<const unsigned char> certificate,
                                const std::string& algorithm,
                                std::span<const unsigned char> signature) {
    std::string token = "{\"unverifiedCertificate\":";
    token += jsonString(base64Of(certificate));
    token += ",\"algorithm\":";
    token += jsonString(algorithm);
    token += ",\"signature\":";
    token += jsonString(base64Of(signature));
    token += ",\"format\":";
    token += jsonString(tokenFormat);
    token += ",\"appVersion\":";
    token += jsonString(tokenAppVersion);
    return token + "}";
}

} // namespace quillar::sign
