// The version checks of a new session and the installer's version for the answer.
#include "versions.h"

#include "base/result_code.h"
#include "log/log.h"
#include "path_table.h"
#include "platform/files/folders.h"
#include "sessions.h"
#include "toolbox/files.h"
#include "toolbox/version.h"
#include "version.h"
#include "json/jsonmap.h"

namespace quillar::service {
namespace {

// compareVersion gives 0 (equal) or -1 (the minimum is lower) for a version that is recent enough.
bool recentEnough(const char* minimum, const char* actual) {
    const int outcome = compareVersion(minimum, actual);
    // An outcome other than these two counts as too old.
    return outcome == 0 || outcome == -1;
}

} // namespace

// The service is checked before the adapter, so when both are too old the result is serviceTooOld.
// After either failure the slot has been released and the caller must not go on using it.
int checkVersions(const JsonMap* request, int slot, JsonMap* answer) {
    const std::string installerName =
        cleanName(getJsonMapValue(request, "InstallerName").value_or(""));
    const std::optional<std::string> minServer = getJsonMapValue(request, "minServerVersion");
    std::string minLib = getJsonMapValue(request, "minLibVersion").value_or("");
    // A missing and an empty adapter minimum are treated alike, while a missing server minimum
    // goes to the comparison as null.
    if (minLib.empty())
        minLib = "0.0.0.0";
    const std::string adapterVersion = sessionSlot(slot).adapterVersion;

    const bool serverPasses =
        recentEnough(minServer ? minServer->c_str() : nullptr, serviceVersion);
    // Both versions go into the answer before the verdict is acted on, so a refused request
    // carries them too.
    setJsonMapValue(answer, "ServerVersion", serviceVersion);
    setJsonMapValue(answer, "LibVersion", adapterVersion.c_str());
    logWarning("Mini server version: ", minServer ? minServer->c_str() : "");
    logWarning("Real server version: ", serviceVersion);
    if (!serverPasses) {
        logWarning("Verify server version: ", "Fail");
        releaseSession(slot);
        return ResultCode::serviceTooOld;
    }
    logNormal("Verify server version: ", "Pass");

    const bool adapterPasses = recentEnough(minLib.c_str(), adapterVersion.c_str());
    logWarning("Mini adapter version: ", minLib.c_str());
    logWarning("Real adapter version: ", adapterVersion.c_str());
    if (!adapterPasses) {
        logWarning("Verify adapter version: ", "Fail");
        releaseSession(slot);
        return ResultCode::adapterTooOld;
    }
    logNormal("Verify adapter version: ", "Pass");

    // Runs only after both checks have passed, and its outcome does not affect the result: an
    // unreadable version file still gives 0.
    if (!installerName.empty())
        readInstallerVersion(installerName, slot, answer);
    return 0;
}

// The name becomes part of a file path without another check here, so pass it through cleanName
// first, as checkVersions does.
void readInstallerVersion(const std::string& cleanedName, int slot, JsonMap* answer) {
    logNormal("InstallerName: ", cleanedName.c_str());
    // The cut applies to the name only, so a folder of the copy path never loses its ".exe".
    std::string name = cleanedName;
    // Removes the first match wherever it stands and minds letter case: "setup.exe" leads to
    // "setupVersion.txt", while "setup.EXE" stays whole.
    if (const std::size_t at = name.find(".exe"); at != std::string::npos)
        name.erase(at, 4);
    const std::string path = sessionCopyPath() + platform::pathSeparator + name + "Version.txt";
    logNormal("InstallerVersionFile: ", path.c_str());

    std::optional<std::string> text = readTextFile(path.c_str());
    logNormal("InstallerVersion: ", text ? text->c_str() : "");
    if (text)
        setJsonMapValue(answer, "InstallerVersion", text->c_str());
    // Moved last, since the lines above still read the text. If the file could not be read, this
    // also removes a version the slot held before.
    sessionSlot(slot).installerVersion = std::move(text);
}

} // namespace quillar::service
