// The root's file checked once, then handed to the platform's stores; each store's outcome is
// a log line and a line on standard output.
#include "root_ca.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/crypto/trust_lists.h"
#include "platform/crypto/trust_store.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "program/installation.h"
#include "toolbox/files.h"

namespace quillar::worker {

namespace {

using Result = platform::StoreOutcome::Result;
using platform::StoreScope;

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

std::string inFolder(const std::string& folder, const char* name) {
    return folder + platform::pathSeparator + name;
}

// The data folder; empty (with a line saying so) when it cannot be made.
std::string dataFolder() {
    std::string folder = getCopyPath(productName);
    if (folder.empty()) {
        std::printf("the data folder cannot be made\n");
        std::fflush(stdout);
    }
    return folder;
}

// Logs every store's outcome, each line after the label; true when none failed. A machine
// store that cannot be opened or changed gets the error lines with the system's error number.
bool report(const std::vector<platform::StoreOutcome>& outcomes, const char* failedTitle,
            const std::string& label = {}) {
    bool allDone = true;
    for (const platform::StoreOutcome& outcome : outcomes) {
        const std::string where =
            label + (outcome.machine ? "machine store " : "user store ") + outcome.store;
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

bool userStoresDone(const std::vector<platform::StoreOutcome>& outcomes) {
    return std::none_of(
        outcomes.begin(), outcomes.end(),
        [](const platform::StoreOutcome& o) { return !o.machine && o.result == Result::failed; });
}

// The earlier roots that are not the current one, each taken out of the stores of the scope.
struct Removal {
    bool allDone = true;
    bool userDone = true;
};
Removal removePreviousRoots(const std::string& folder, const std::string& current,
                            StoreScope scope) {
    Removal removal;
    for (const RootCertificate& previous : previousRoots(folder)) {
        if (previous.fingerprint == current)
            continue; // a renewal that failed after it kept the root still in use
        logNormal("Previous root CA fingerprint: ", previous.fingerprint.c_str());
        const auto outcomes = platform::removeTrustedRoot(trusted(previous), scope);
        const std::string label = "previous root " + previous.fingerprint.substr(0, 16) + ": ";
        removal.allDone = report(outcomes, "Remove root CA failed: ", label) && removal.allDone;
        removal.userDone = userStoresDone(outcomes) && removal.userDone;
    }
    return removal;
}

// The PEM text of one certificate body.
std::string pemOf(const std::string& body) {
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64)
        text += body.substr(at, 64) + "\n";
    return text + "-----END CERTIFICATE-----\n";
}

} // namespace

std::optional<RootCertificate> installationRoot() {
    const std::string file =
        getCopyPath(productName) + platform::pathSeparator + rootCertificateFile;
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

std::vector<RootCertificate> previousRoots(const std::string& folder) {
    // No kept root is larger than a root file may be.
    constexpr std::size_t room = (previousRootsKept + 1) * rootFileLimit;
    std::vector<RootCertificate> roots;
    const auto text = platform::readFileStart(inFolder(folder, previousRootsFile), room);
    if (!text)
        return roots;
    for (const std::string& body : platform::certificateBodies(*text)) {
        std::string problem;
        if (auto root = readRootCertificate(pemOf(body), problem))
            roots.push_back(std::move(*root));
        else
            logWarning("Previous root CA skipped: ", problem.c_str());
    }
    return roots;
}

bool keepPreviousRoot(const std::string& folder) {
    const auto text = readTextFile(inFolder(folder, rootCertificateFile).c_str());
    std::string problem;
    const auto current = text ? readRootCertificate(*text, problem) : std::nullopt;
    if (!current)
        return true; // no root there: nothing any store could hold
    std::vector<RootCertificate> kept = previousRoots(folder);
    if (std::any_of(kept.begin(), kept.end(), [&](const RootCertificate& root) {
            return root.fingerprint == current->fingerprint;
        }))
        return true;
    kept.push_back(*current);
    if (kept.size() > previousRootsKept)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(previousRootsKept));
    std::string all;
    for (const RootCertificate& root : kept)
        all += root.pem;
    const std::string file = inFolder(folder, previousRootsFile);
    if (!platform::replacePrivateFile(file, all)) {
        logError("Keep previous root CA failed: ", file.c_str());
        return false;
    }
    logNormal("Previous root CA kept: ", current->fingerprint.c_str());
    return true;
}

bool importRootCACert(bool userOnly) {
    const std::string folder = dataFolder();
    if (folder.empty())
        return false;
    const std::string memory = inFolder(folder, importedRootFile);
    const auto root = installationRoot();
    if (!root) {
        platform::removeFile(memory);
        return false;
    }
    const StoreScope scope = userOnly ? StoreScope::userOnly : StoreScope::machineAndUser;
    if (userOnly)
        logNormal("Import root CA: ", "the user's stores only");
    const auto added = platform::addTrustedRoot(trusted(*root), scope);
    const bool allAdded = report(added, "Import root CA failed: ");
    const Removal removal = removePreviousRoots(folder, root->fingerprint, scope);
    if (!userStoresDone(added) || !removal.userDone) {
        platform::removeFile(memory);
    } else if (!platform::replacePrivateFile(memory, root->fingerprint + "\n")) {
        logError("Remember imported root CA failed: ", memory.c_str());
        std::printf("%s: cannot be written\n", memory.c_str());
        std::fflush(stdout);
        return false;
    }
    return allAdded && removal.allDone;
}

bool removeRootCACert() {
    const std::string folder = dataFolder();
    if (folder.empty())
        return false;
    platform::removeFile(inFolder(folder, importedRootFile));
    const auto root = installationRoot();
    const bool previousDone = removePreviousRoots(folder, root ? root->fingerprint : std::string(),
                                                  StoreScope::machineAndUser)
                                  .allDone;
    return root && report(platform::removeTrustedRoot(trusted(*root)), "Remove root CA failed: ") &&
           previousDone;
}

} // namespace quillar::worker
