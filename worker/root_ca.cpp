// The root's file checked once, then handed to the platform's stores; each store's outcome is
// a log line and a line on standard output.
#include "root_ca.h"

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/files.h"
#include "platform/trust_store.h"
#include "program/installation.h"
#include "toolbox/files.h"

namespace quillar::worker {

namespace {

using Result = platform::StoreOutcome::Result;

const char* resultText(Result result) {
    switch (result) {
    case Result::added:
        return "added";
    case Result::present:
        return "already present";
    case Result::removed:
        return "removed";
    case Result::absent:
        return "not present";
    case Result::skipped:
        return "listed but missing, skipped";
    case Result::failed:
        break;
    }
    return "failed";
}

platform::TrustedRoot trusted(const RootCertificate& root) {
    return {root.pem, root.fingerprint,
            "KORVENTAQuillar Local Root CA " + root.fingerprint.substr(0, 16)};
}

// Logs every store's outcome; true when none failed. A machine store that cannot be opened or
// changed gets the error lines with the system's error number.
bool report(const std::vector<platform::StoreOutcome>& outcomes, const char* failedTitle) {
    bool allDone = true;
    for (const platform::StoreOutcome& outcome : outcomes) {
        const std::string where =
            (outcome.machine ? "machine store " : "user store ") + outcome.store;
        if (outcome.result == Result::failed) {
            allDone = false;
            if (outcome.machine)
                logError(outcome.opened ? failedTitle : "The CA system store did not open: ",
                         std::to_string(outcome.errorNumber).c_str());
            logError("Root CA store failed: ", (where + ": " + outcome.detail).c_str());
            std::printf("%s: failed: %s\n", where.c_str(), outcome.detail.c_str());
        } else {
            logNormal("Root CA store: ", (where + ": " + resultText(outcome.result)).c_str());
            std::printf("%s: %s\n", where.c_str(), resultText(outcome.result));
        }
    }
    std::fflush(stdout);
    return allDone;
}

} // namespace

std::optional<RootCertificate> installationRoot() {
    const std::string file = getCopyPath(productName) + "/" + rootCertificateFile;
    const auto size = platform::fileSize(file);
    std::string problem = "the file is missing";
    std::optional<RootCertificate> root;
    if (size && *size > static_cast<std::int64_t>(rootFileLimit))
        problem = "the file is larger than a certificate";
    else if (size)
        if (const auto text = readTextFile(file.c_str()))
            root = readRootCertificate(*text, problem);
    if (!root) {
        logError("Parse root CA failed: ", (file + ": " + problem).c_str());
        std::printf("%s: %s\n", file.c_str(), problem.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    logNormal("Root CA fingerprint: ", root->fingerprint.c_str());
    return root;
}

bool importRootCACert() {
    const auto root = installationRoot();
    return root && report(platform::addTrustedRoot(trusted(*root)), "Import root CA failed: ");
}

bool removeRootCACert() {
    const auto root = installationRoot();
    return root && report(platform::removeTrustedRoot(trusted(*root)), "Remove root CA failed: ");
}

} // namespace quillar::worker
