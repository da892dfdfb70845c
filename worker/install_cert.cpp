// Prepares the copy path and writes the installation's certificates into it.
#include "install_cert.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "certificate.h"
#include "log/log.h"
#include "platform/files/folders.h"
#include "program/installation.h"
#include "root_ca.h"
#include "toolbox/files.h"

namespace quillar::worker {

namespace {

std::string utcText(std::int64_t seconds) {
    const std::time_t time{seconds};
    char text[32] = "";
    if (const std::tm* utc = std::gmtime(&time))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", utc);
    return text;
}

std::string inFolder(const std::string& folder, const char* name) {
    return folder + platform::pathSeparator + name;
}

// Roots made before they carried name constraints could vouch for any site; such an
// installation is replaced.
bool rootIsLoopbackOnly(const std::string& rootFile) {
    const auto text = readTextFile(rootFile.c_str());
    std::string problem;
    const auto root = text ? readRootCertificate(*text, problem) : std::nullopt;
    if (root && root->loopbackOnly)
        return true;
    logNormal("Install certificate: ", "the root is not limited to this computer's names, renewed");
    return false;
}

} // namespace

int installCert(bool renew) {
    const std::string folder = getCopyPath(productName);
    if (folder.empty()) {
        std::fprintf(stderr, "installCert: the data folder cannot be made\n");
        return 1;
    }
    const std::string chain = inFolder(folder, certificateFile);
    const std::string key = inFolder(folder, keyFile);
    if (!renew && fileExists(chain.c_str()) && fileExists(key.c_str()) &&
        rootIsLoopbackOnly(inFolder(folder, rootCertificateFile))) {
        logNormal("Install certificate: ", "present, left as it is");
        std::printf("installCert: an installation exists in %s; left untouched (-renew makes a "
                    "new one)\n",
                    folder.c_str());
        return 0;
    }
    // The root about to be replaced may be in stores already: kept, the next import takes it
    // out of them. Without that record it would stay trusted there unnoticed.
    if (!keepPreviousRoot(folder)) {
        std::fprintf(stderr,
                     "installCert: the current root could not be kept in %s/%s; nothing "
                     "was changed\n",
                     folder.c_str(), previousRootsFile);
        return 1;
    }
    const auto made = makeInstallationCertificate(folder);
    if (!made) {
        std::fprintf(stderr, "installCert: the certificates could not be made (see the log)\n");
        return 1;
    }
    logNormal("Install certificate: ", made->chainFile.c_str());
    std::printf("installCert: wrote a new root and service certificate\n"
                "  chain    %s\n"
                "  key      %s (mode 0600)\n"
                "  root     %s\n"
                "  dates    %s\n"
                "  service certificate valid from %s to %s\n"
                "  root valid until %s\n",
                made->chainFile.c_str(), made->keyFile.c_str(), made->rootFile.c_str(),
                made->datesFile.c_str(), utcText(made->notBefore).c_str(),
                utcText(made->notAfter).c_str(), utcText(made->rootNotAfter).c_str());
    return 0;
}

} // namespace quillar::worker
