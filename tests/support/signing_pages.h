// Pages that sign through the real service: a service started in private folders beside SoftHSM2
// tokens the test makes, the user answering through the scripted pinentry, and the requests a
// page sends (sessions, calls, SignHash) with openssl's check of what comes back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "service_harness.h"
#include "test_environment.h"
#include "test_tokens.h"
#include "toolbox/encoding.h"
#include "version.h"

namespace quillar::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* pin = TestTokens::pin;
inline constexpr const char* shop = "https://shop.example";
inline constexpr const char* bank = "https://bank.example";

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
