// SoftHSM2 tokens made anew for a test (tests/sign/make_tokens.sh), the scripted pinentry the
// user answers through, and openssl's check of a signature.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "signature_checks.h"
#include "test_environment.h"

namespace quillar::testing {

class TestTokens {
  public:
    static constexpr const char* pin = "735911";

    // Makes the tokens below the folder and points the programs started afterwards at them and
    // at the scripted pinentry, whose plan and dialog transcript are files in the folder.
    explicit TestTokens(std::filesystem::path folder) : folder_(std::move(folder)) {
        made_ = platform::runAndRead(
            {"/bin/bash", QUILLAR_MAKE_TOKENS, (folder_ / "tokens").string(), std::string(pin)});
        setenv("SOFTHSM2_CONF", (folder_ / "tokens/softhsm2.conf").c_str(), 1);
        setenv("QUILLAR_PINENTRY", QUILLAR_SCRIPTED_PINENTRY, 1);
        setenv("QUILLAR_TEST_PINENTRY_PLAN", plan().c_str(), 1);
        setenv("QUILLAR_TEST_PINENTRY_LOG", dialogs().c_str(), 1);
    }
    ~TestTokens() {
        for (const char* name : {"SOFTHSM2_CONF", "QUILLAR_PINENTRY", "QUILLAR_TEST_PINENTRY_PLAN",
                                 "QUILLAR_TEST_PINENTRY_LOG"})
            unsetenv(name);
    }
    TestTokens(const TestTokens&) = delete;
    TestTokens& operator=(const TestTokens&) = delete;

    bool made() const { return made_.exitCode == 0; }
    const std::string& madeOutput() const { return made_.output; }
    // The certificates (signing: 01.pem, 02.pem, 11.pem; authentication: 03.pem (EC P-256),
    // 04.pem (EC P-384), 12.pem (RSA); ca.pem) and their DER forms.
    std::filesystem::path work() const { return folder_ / "tokens/work"; }
    std::filesystem::path plan() const { return folder_ / "pinentry.plan"; }
    std::filesystem::path dialogs() const { return folder_ / "dialogs.log"; }

    // What the user will answer, dialog after dialog ("always", "once", "deny", "pin <PIN>",
    // "cancel", "garbage", ...).
    void answers(const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        writeAll(plan(), text);
    }
    std::size_t dialogCount() const { return occurrences(readAll(dialogs()), "=== dialog"); }

    static bool rsa(const std::string& certificate) {
        return certificate == "11.pem" || certificate == "12.pem";
    }

    // openssl's verdict on a signature of the hash by the certificate's key (an ECDSA signature
    // as r‖s).
    bool verifies(const std::string& certificate, const std::string& hash, std::string signature,
                  const std::vector<std::string>& options = {}) const {
        if (!rsa(certificate))
            signature = ecdsaDer(signature);
        return signatureVerifies(folder_, work() / certificate, hash, signature, options);
    }

  private:
    std::filesystem::path folder_;
    platform::ProgramOutput made_;
};

} // namespace quillar::testing
