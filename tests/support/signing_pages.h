// Pages that sign through the real service: a service started in private folders beside SoftHSM2
// tokens the test makes, the user answering through the scripted pinentry, and the requests a
// page sends (sessions, calls, SignHash, Authenticate) with openssl's check of what comes back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "service_harness.h"
#include "signature_checks.h"
#include "test_environment.h"
#include "test_tokens.h"
#include "toolbox/encoding.h"
#include "version.h"

namespace quillar::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* pin = TestTokens::pin;
inline constexpr const char* shop = "https://shop.example";
inline constexpr const char* bank = "https://bank.example";
// The certificates with a key on the test's tokens: 01, 02, 03, 04, 11 and 12.
inline constexpr std::size_t listedCertificates = 6;

inline std::string base64(const std::string& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

inline std::string fromBase64(const std::string& text) {
    return base64DecodeText(text.c_str()).value_or("<undecodable>");
}

inline std::string json(const Fields& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : fields)
        object[key] = value;
    return object.dump();
}

class Signing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tokens_.made()) << tokens_.madeOutput();
        service_ = &harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }

    std::filesystem::path work() const { return tokens_.work(); }
    void answers(const std::vector<std::string>& lines) const { tokens_.answers(lines); }
    std::size_t dialogCount() const { return tokens_.dialogCount(); }
    std::filesystem::path dialogs() const { return tokens_.dialogs(); }

    // A new session of the component (the signing adapter unless named); its id.
    std::string open(const std::string& origin,
                     const std::string& component = "QuillarSign") const {
        const HttpReply reply = post({{"SessionId", ""},
                                      {"FunctionName", "Echo"},
                                      {"LibDir", component},
                                      {"ComName", component},
                                      {"minServerVersion", service::serviceVersion}},
                                     origin);
        EXPECT_EQ(reply.values.count("SessionID"), 1u) << reply.status;
        return reply.values.count("SessionID") ? reply.values.at("SessionID") : "";
    }
    HttpReply post(const Fields& fields, const std::string& origin) const {
        return harness_.post(parameterBody(json(fields)), {"-H", "Origin: " + origin});
    }
    std::string call(const std::string& session, const std::string& origin,
                     const std::string& function, Fields fields = {}) const {
        fields.insert(fields.begin(), {{"SessionId", session}, {"FunctionName", function}});
        const HttpReply reply = post(fields, origin);
        const auto found = reply.values.find("result");
        return found == reply.values.end() ? "<none>" : found->second;
    }
    // The certificate ids by subject common name.
    std::map<std::string, std::string> certificateIds(const std::string& session,
                                                      const std::string& origin) const {
        const std::string listed = call(session, origin, "GetCertificates");
        std::map<std::string, std::string> ids;
        const auto array = nlohmann::json::parse(listed, nullptr, false);
        EXPECT_TRUE(array.is_array()) << listed;
        if (array.is_array())
            for (const auto& entry : array)
                ids[entry["subject"].get<std::string>()] = entry["id"].get<std::string>();
        return ids;
    }
    std::string signHash(const std::string& session, const std::string& origin,
                         const std::string& id, const std::string& hashes,
                         const std::string& algorithm = "SHA-256",
                         const std::string& padding = "") const {
        Fields fields{{"CertificateId", id},
                      {"Hash", hashes},
                      {"HashAlgorithm", algorithm},
                      {"Hash_QuillarHide", "true"}};
        if (!padding.empty())
            fields.emplace_back("Padding", padding);
        return call(session, origin, "SignHash", fields);
    }
    // SignData of the data with SHA-256, the data marked as hidden: the CMS in Base64, or a code.
    std::string signData(const std::string& session, const std::string& origin,
                         const std::string& id, const std::string& data, bool detached) const {
        return call(session, origin, "SignData",
                    {{"CertificateId", id},
                     {"Data", base64(data)},
                     {"Data_QuillarHide", "true"},
                     {"HashAlgorithm", "SHA-256"},
                     {"Detached", detached ? "true" : "false"}});
    }

    // Authenticate with the challenge marked as hidden, as a page should send it; more values of
    // the request in `extra`.
    std::string authenticate(const std::string& session, const std::string& origin,
                             const std::string& id, const std::string& challenge,
                             const Fields& extra = {}) const {
        Fields fields{{"CertificateId", id},
                      {"Challenge", challenge},
                      {"Challenge_QuillarHide", "true"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return call(session, origin, "Authenticate", fields);
    }

    // openssl's verdict on a login token as a site checks it: the message rebuilt from the
    // site's own origin and nonce, H(origin) ‖ H(nonce), and the token's signature over it with
    // the key of `certificate` (a file of work(); empty: the token's own certificate) and the
    // token's algorithm. Empty when it verifies, else why not.
    std::string tokenFailure(const std::string& token, const std::string& origin,
                             const std::string& nonce, const std::string& certificate = "") const {
        const auto parsed = nlohmann::json::parse(token, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("algorithm") ||
            !parsed.contains("signature") || !parsed.contains("unverifiedCertificate"))
            return "not a token: " + token;
        const std::string algorithm = parsed["algorithm"].get<std::string>();
        const std::map<std::string, std::string> digests{{"ES256", "sha256"}, {"ES384", "sha384"},
                                                         {"ES512", "sha512"}, {"RS256", "sha256"},
                                                         {"PS256", "sha256"}};
        if (!digests.contains(algorithm))
            return "algorithm " + algorithm;
        const std::string digest = digests.at(algorithm);
        const std::filesystem::path folder = harness_.folder();
        if (certificate.empty())
            writeAll(folder / "token.der",
                     fromBase64(parsed["unverifiedCertificate"].get<std::string>()));
        else
            writeAll(folder / "token.der", readAll(work() / (certificate + ".der")));
        const platform::ProgramOutput key = platform::runAndRead(
            {"/usr/bin/openssl", "x509", "-inform", "DER", "-in", (folder / "token.der").string(),
             "-pubkey", "-noout", "-out", (folder / "token-key.pem").string()});
        if (key.exitCode != 0)
            return "no key: " + key.output;
        const std::string message = hashOf(origin, digest) + hashOf(nonce, digest);
        writeAll(folder / "message.bin", message);
        std::string signature = fromBase64(parsed["signature"].get<std::string>());
        if (algorithm.starts_with("ES"))
            signature = ecdsaDer(signature);
        writeAll(folder / "token-signature.bin", signature);
        std::vector<std::string> verify{"/usr/bin/openssl",
                                        "dgst",
                                        "-" + digest,
                                        "-verify",
                                        (folder / "token-key.pem").string(),
                                        "-signature",
                                        (folder / "token-signature.bin").string()};
        if (algorithm == "PS256")
            verify.insert(verify.end(), {"-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                         "rsa_pss_saltlen:digest"});
        verify.push_back((folder / "message.bin").string());
        const platform::ProgramOutput verified = platform::runAndRead(verify);
        if (verified.exitCode == 0 && verified.output.find("Verified OK") != std::string::npos)
            return "";
        return "not verified: " + verified.output;
    }

    // WaitForTokenChange on a thread of its own.
    std::future<std::string> waitForTokenLater(const std::string& session,
                                               const std::string& origin,
                                               const std::string& timeout) const {
        return std::async(std::launch::async, [=, this] {
            return call(session, origin, "WaitForTokenChange", {{"Timeout", timeout}});
        });
    }
    // Adapter calls begun so far that the service may cancel (every call of an adapter that
    // exports cancelCall), and a wait until that many have begun.
    std::size_t cancellableCalls() const {
        return occurrences(harness_.log(), "Cancellable call runs");
    }
    bool cancellableCallsBegun(std::size_t count) const {
        return waitUntil([&] { return cancellableCalls() >= count; }, 10000, 20);
    }

    bool verifies(const std::string& certificate, const std::string& hash,
                  const std::string& signature, const std::vector<std::string>& options) const {
        return tokens_.verifies(certificate, hash, signature, options);
    }

    std::string hashOf(const std::string& data, const std::string& algorithm) const {
        writeAll(harness_.folder() / "data.bin", data);
        writeAll(harness_.folder() / "digest.bin", "");
        platform::runAndRead({"/usr/bin/openssl", "dgst", "-" + algorithm, "-binary", "-out",
                              (harness_.folder() / "digest.bin").string(),
                              (harness_.folder() / "data.bin").string()});
        return readAll(harness_.folder() / "digest.bin");
    }

    ServiceHarness harness_;
    TestTokens tokens_{harness_.folder()};
    platform::ChildProcess* service_ = nullptr;
};

} // namespace quillar::testing
