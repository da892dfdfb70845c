// openssl's checks of what gets signed: a signature of a hash by a certificate's key, and a CMS
// verified up to its CA. Each writes the files openssl reads into the folder it is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/process.h"
#include "test_environment.h"

namespace quillar::testing {

// r‖s as an ECDSA-Sig-Value, the form openssl verifies.
inline std::string ecdsaDer(const std::string& raw) {
    const auto integer = [](std::string half) {
        while (half.size() > 1 && half[0] == '\0' && !(half[1] & 0x80))
            half.erase(0, 1);
        if (!half.empty() && (half[0] & 0x80))
            half.insert(0, 1, '\0');
        return std::string{'\x02', static_cast<char>(half.size())} + half;
    };
    const std::string body =
        integer(raw.substr(0, raw.size() / 2)) + integer(raw.substr(raw.size() / 2));
    return std::string{'\x30', static_cast<char>(body.size())} + body;
}

// openssl's verdict on a signature of the hash by the key of the certificate (a PEM file), with
// pkeyutl's options (padding, digest). An ECDSA signature goes in DER (ecdsaDer).
inline bool signatureVerifies(const std::filesystem::path& folder,
                              const std::filesystem::path& certificate, const std::string& hash,
                              const std::string& signature,
                              const std::vector<std::string>& options) {
    writeAll(folder / "checked-hash.bin", hash);
    writeAll(folder / "checked-signature.bin", signature);
    std::vector<std::string> command{"/usr/bin/openssl",
                                     "pkeyutl",
                                     "-verify",
                                     "-certin",
                                     "-inkey",
                                     certificate.string(),
                                     "-in",
                                     (folder / "checked-hash.bin").string(),
                                     "-sigfile",
                                     (folder / "checked-signature.bin").string()};
    command.insert(command.end(), options.begin(), options.end());
    const platform::ProgramOutput run = platform::runAndRead(command);
    return run.exitCode == 0 &&
           run.output.find("Signature Verified Successfully") != std::string::npos;
}

// pkeyutl's options for an RSA-PSS signature with a salt as long as the digest.
inline std::vector<std::string> pssOptions(const std::string& digest) {
    return {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest",
            "-pkeyopt", "digest:" + digest};
}

// What `openssl cms -verify` made of a CMS.
struct CmsVerification {
    int exitCode = -1;
    std::string output;         // its standard output and error
    std::string content;        // the signed content it wrote out ("" when it wrote none)
    std::filesystem::path file; // the CMS as it read it (DER)
};

// Verifies the CMS (DER) up to the CA (a PEM file); a detached signature is checked against the
// content given.
inline CmsVerification cmsVerification(const std::filesystem::path& folder, const std::string& cms,
                                       const std::filesystem::path& ca,
                                       const std::optional<std::string>& detachedContent) {
    CmsVerification verification;
    verification.file = folder / "checked.p7s";
    writeAll(verification.file, cms);
    const std::filesystem::path out = folder / "checked-content.out";
    std::error_code absent;
    std::filesystem::remove(out, absent);
    std::vector<std::string> command{
        "/usr/bin/openssl",         "cms",     "-verify",   "-inform", "DER",  "-in",
        verification.file.string(), "-CAfile", ca.string(), "-binary", "-out", out.string()};
    if (detachedContent) {
        writeAll(folder / "checked-content.bin", *detachedContent);
        command.insert(command.end(), {"-content", (folder / "checked-content.bin").string()});
    }
    const platform::ProgramOutput run = platform::runAndRead(command);
    verification.exitCode = run.exitCode;
    verification.output = run.output + run.errors;
    verification.content = readAll(out);
    return verification;
}

} // namespace quillar::testing
