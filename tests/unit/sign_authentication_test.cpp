// Authenticate's pieces: which origins a login token may be bound to and how they are written,
// the challenge's bounds, the algorithm by key, the digest the key signs and the token's JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authentication.h"
#include "toolbox/encoding.h"

namespace quillar::sign {
namespace {

TEST(signAuthentication, originsAreHttpsOrLoopbackHttpWrittenOneWay) {
    const struct {
        const char* given;
        std::optional<std::string> bound;
    } cases[] = {
        {"https://shop.example", "https://shop.example"},
        {"https://shop.example/", "https://shop.example"},
        {"HTTPS://Shop.EXAMPLE", "https://shop.example"},
        {"https://shop.example:443", "https://shop.example"}, // the default port left out
        {"https://shop.example:0443", "https://shop.example"},
        {"https://shop.example:8443", "https://shop.example:8443"},
        {"https://shop.example:80", "https://shop.example:80"},
        {"https://192.0.2.7", "https://192.0.2.7"},
        {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
        {"http://localhost", "http://localhost"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://LocalHost:80", "http://localhost"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"http://[::1]:5173", "http://[::1]:5173"},
        // Not a page that may log in.
        {"http://shop.example", std::nullopt},
        {"http://localhost.shop.example", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"http://[::2]", std::nullopt},
        {"ftp://shop.example", std::nullopt},
        {"file://", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://shop.example/login", std::nullopt},
        {"https://shop.example?x", std::nullopt},
        {"https://user@shop.example", std::nullopt},
        {"https://shop.example:", std::nullopt},
        {"https://shop.example:0", std::nullopt},
        {"https://shop.example:65536", std::nullopt},
        {"https://shop.example:44x", std::nullopt},
        {"https://sh op.example", std::nullopt},
        {"https://sh\xc3\xb6p.example", std::nullopt}, // a browser sends the ASCII form
        {"https://[zz::1]", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loginOrigin(c.given), c.bound) << c.given;
}

// The limits count characters, not bytes: 42 letters and a two-byte "ä" make 44 bytes but 43
// characters, which is one too few. The malformed cases start with 43 good letters, so a counter
// that took a bad byte for a character would reach 44 and wrongly accept them.
TEST(signAuthentication, aChallengeIs44To128CharactersOfUtf8) {
    const std::string euro = "\xe2\x82\xac"; // one character, three bytes
    // 44 characters of three bytes are 132 bytes, over 128 if bytes were counted, yet the
    // challenge must pass.
    std::string euros44;
    for (int i = 0; i < 44; ++i)
        euros44 += euro;
    const struct {
        const char* what;
        std::string challenge;
        bool accepted;
    } cases[] = {
        {"43", std::string(43, 'a'), false},
        {"44", std::string(44, 'a'), true},
        {"128", std::string(128, 'a'), true},
        {"129", std::string(129, 'a'), false},
        {"empty", "", false},
        {"44 characters in 132 bytes", euros44, true},
        {"43 characters in 44 bytes", std::string(42, 'a') + "\xc3\xa4", false},
        {"a byte never in UTF-8", std::string(43, 'a') + "\xff", false},
        {"cut short", std::string(43, 'a') + "\xe2\x82", false},
        {"a surrogate", std::string(43, 'a') + "\xed\xa0\x80", false},
        {"overlong", std::string(43, 'a') + "\xc0\xaf", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptableChallenge(c.challenge), c.accepted) << c.what;
}

TEST(signAuthentication, theAlgorithmFollowsTheKey) {
    // Sets key type and curve and leaves the other facts at their defaults, so the choice is
    // tested on these two and the PSS flag.
    const auto facts = [](const char* type, const char* curve) {
        CertificateFacts made;
        made.keyType = type;
        made.curve = curve;
        return made;
    };
    const struct {
        CertificateFacts facts;
        bool pss;
        // A null name means that no algorithm may be offered, as for an EC key with PSS or for
        // P-192; the hash in such a row is a filler that no check reads.
        const char* name; // nullptr: none
        HashAlgorithm hash;
    } cases[] = {
        {facts("EC", "P-256"), false, "ES256", HashAlgorithm::sha256},
        {facts("EC", "P-384"), false, "ES384", HashAlgorithm::sha384},
        {facts("EC", "P-521"), false, "ES512", HashAlgorithm::sha512},
        {facts("RSA", ""), false, "RS256", HashAlgorithm::sha256},
        {facts("RSA", ""), true, "PS256", HashAlgorithm::sha256},
        {facts("EC", "P-256"), true, nullptr, {}},
        {facts("EC", "P-192"), false, nullptr, {}},
    };
    for (const auto& c : cases) {
        const auto algorithm = tokenAlgorithm(c.facts, c.pss);
        // The row ends here because the empty result must not be dereferenced by the checks below.
        if (c.name == nullptr) {
            EXPECT_FALSE(algorithm) << c.facts.curve << " " << c.pss;
            continue;
        }
        ASSERT_TRUE(algorithm) << c.name;
        EXPECT_EQ(algorithm->name, c.name);
        EXPECT_EQ(algorithm->hash, c.hash) << c.name;
        EXPECT_EQ(algorithm->pss, c.pss) << c.name;
    }
}

// Known answers, worked out apart from this code: H(H(origin) ‖ H(challenge)).
TEST(signAuthentication, theKeySignsTheHashOfBothHashes) {
    const std::string challenge(44, 'Q');
    const auto hex = [](const std::vector<unsigned char>& bytes) {
        return bytesToHex(bytes.data(), bytes.size());
    };
    // The hash algorithm serves both the inner hashes and the outer one, so the result has that
    // algorithm's length: 32 bytes or 64 hex digits for SHA-256, 48 bytes or 96 digits for
    // SHA-384.
    EXPECT_EQ(hex(authenticationDigest(HashAlgorithm::sha256, "https://shop.example", challenge)),
              "2dd93793a8ea5a6d66a941f3a0fc5b5603bda2b74d6dc5ddfdf76db6dc8e6c68");
    EXPECT_EQ(hex(authenticationDigest(HashAlgorithm::sha384, "https://shop.example", challenge)),
              "0ccc3d157dd12ac00601610786dce20fa763fea61ed1dc017d1c82ddc1dc41f5bf63f0eaa68cd324f9c52"
              "7eef3d59dfa");
    EXPECT_EQ(authenticationDigest(HashAlgorithm::sha512, "o", challenge).size(), 64u);
}

TEST(signAuthentication, theTokenIsJsonWithItsFiveMembers) {
    // The bytes are chosen for their Base64 form, not as a real certificate: four bytes force the
    // padding in "MIIB/w==", and fb ff bf gives "+/+/", which the URL alphabet would write as
    // "-_-_".
    const std::vector<unsigned char> certificate{0x30, 0x82, 0x01, 0xff};
    const std::vector<unsigned char> signature{0xfb, 0xff, 0xbf};
    // The ordered type keeps the members as written, where plain nlohmann::json would sort them.
    // With exceptions turned off, bad JSON gives a discarded value, which the is_object check then
    // reports.
    const auto token = nlohmann::ordered_json::parse(
        authenticationToken(certificate, "ES384", signature), nullptr, false);
    ASSERT_TRUE(token.is_object());
    std::vector<std::string> members;
    for (const auto& item : token.items())
        members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"unverifiedCertificate", "algorithm",
                                                 "signature", "format", "appVersion"}));
    EXPECT_EQ(token["unverifiedCertificate"], "MIIB/w==");
    EXPECT_EQ(token["algorithm"], "ES384");
    EXPECT_EQ(token["signature"], "+/+/");
    EXPECT_EQ(token["format"], "web-eid:1.0");
    EXPECT_EQ(token["appVersion"], tokenAppVersion);
    EXPECT_NE(std::string(tokenAppVersion).find(signAdapterVersion), std::string::npos);
}

} // namespace
} // namespace quillar::sign
