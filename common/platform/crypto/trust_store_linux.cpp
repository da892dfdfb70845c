// Trusted roots on Linux: a file of our own in the local authorities' folder with
// update-ca-certificates, and the NSS databases of Chromium and Firefox through certutil. Both
// tools run without a shell, their arguments passed as they are.
#include "platform/crypto/trust_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "platform/crypto/trust_lists.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"

namespace quillar::platform {

namespace {

using Result = StoreOutcome::Result;

constexpr const char* machineParent = "/usr/local/share/ca-certificates";
constexpr const char* machineFolder = "/usr/local/share/ca-certificates/KORVENTAQuillar";
constexpr const char* machineBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* updateTool = "/usr/sbin/update-ca-certificates";
constexpr const char* certutil = "/usr/bin/certutil";
// A TLS server authority, nothing else (no mail, no code signing).
constexpr const char* serverAuthorityTrust = "C,,";
// Texts read to find a certificate: a listing, a profiles.ini, a bundle of every authority.
constexpr std::size_t largestText = 8 << 20;

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The file's text, at most largestText bytes; empty when it cannot be read.
std::string readText(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::string text(largestText, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
    return text;
}

// The root's one certificate body, the identity every store is searched for.
std::string bodyOf(const TrustedRoot& root) {
    const std::vector<std::string> bodies = certificateBodies(root.pem);
    return bodies.size() == 1 ? bodies.front() : std::string();
}

bool holds(const std::string& text, const std::string& body) {
    const std::vector<std::string> bodies = certificateBodies(text);
    return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
}

// The user's name as part of a file name: letters, digits, '.', '_' and '-'; others become '_'.
std::string fileSafe(std::string name) {
    for (char& c : name)
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '.' && c != '_' && c != '-')
            c = '_';
    return name.empty() || name.front() == '.' ? "_" + name : name;
}

std::string toolFailure(const char* tool, const ProgramOutput& run) {
    if (run.exitCode == startFailed)
        return std::string(tool) + " could not be started";
    std::string text = std::string(tool) + " ended with " + std::to_string(run.exitCode);
    const std::string_view said = trimmed(run.errors.empty() ? run.output : run.errors);
    if (!said.empty())
        text += ": " + std::string(said.substr(0, said.find('\n')));
    return text;
}

// ---- The machine store ----

// Our writers of the machine store, one at a time (two users' imports, an import beside a
// removal): the lock of the local authorities' folder, held across the file and the rebuild.
// Nothing is created for it, and it dies with its holder.
class MachineLock {
  public:
    MachineLock() : folder_(::open(machineParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (folder_ && ::flock(folder_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

  private:
    UniqueFd folder_;
};

StoreOutcome machineOutcome(const std::string& store) {
    StoreOutcome outcome;
    outcome.machine = true;
    outcome.store = store;
    return outcome;
}

StoreOutcome machineFailure(StoreOutcome outcome, bool opened, int errorNumber,
                            std::string detail) {
    outcome.result = Result::failed;
    outcome.opened = opened;
    outcome.errorNumber = errorNumber;
    outcome.detail = std::move(detail);
    return outcome;
}

// Rebuilds the machine's bundle and links from the authorities' folders.
bool updateMachineBundle(StoreOutcome& outcome) {
    const ProgramOutput run = runAndRead({updateTool});
    if (run.exitCode == 0)
        return true;
    outcome = machineFailure(outcome, true, run.exitCode == startFailed ? ENOENT : 0,
                             toolFailure("update-ca-certificates", run));
    return false;
}

// Writes the file beside its place and renames it there: mode 0644 (every program reads the
// machine's authorities), never through a symbolic link. errno on failure.
bool writeMachineFile(const std::string& path, const std::string& text) {
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    UniqueFd file(
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file)
        return false;
    bool written = ::fchmod(file.get(), 0644) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t put = ::write(file.get(), text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        written = put > 0;
        done += written ? static_cast<std::size_t>(put) : 0;
    }
    written = written && ::fsync(file.get()) == 0;
    const int error = errno;
    file.reset();
    if (written && ::rename(fresh.c_str(), path.c_str()) == 0)
        return true;
    const int renameError = written ? errno : error;
    ::unlink(fresh.c_str());
    errno = renameError;
    return false;
}

StoreOutcome addToMachine(const TrustedRoot& root, const std::string& body) {
    const std::string file =
        std::string(machineFolder) + "/" + fileSafe(userName()) + "-" + root.fingerprint + ".crt";
    StoreOutcome outcome = machineOutcome(file);
    // The folder is ours; a symbolic link or a file in its place is not.
    if (::mkdir(machineFolder, 0755) != 0 && errno != EEXIST)
        return machineFailure(outcome, false, errno, "the folder cannot be made");
    struct stat status {};
    if (::lstat(machineFolder, &status) != 0)
        return machineFailure(outcome, false, errno, "the folder cannot be examined");
    if (!S_ISDIR(status.st_mode))
        return machineFailure(outcome, false, ENOTDIR, "not a folder");

    const bool inFolder = holds(readText(file), body);
    if (inFolder && holds(readText(machineBundle), body)) {
        outcome.result = Result::present;
        return outcome;
    }
    if (!inFolder && !writeMachineFile(file, root.pem))
        return machineFailure(outcome, true, errno, "the file cannot be written");
    if (!updateMachineBundle(outcome))
        return outcome;
    outcome.result = Result::added;
    return outcome;
}

StoreOutcome removeFromMachine(const std::string& body) {
    StoreOutcome outcome = machineOutcome(machineFolder);
    const MachineLock lock;
    if (!exists(machineFolder)) {
        outcome.result = Result::absent;
        return outcome;
    }
    if (!isFolder(machineFolder))
        return machineFailure(outcome, false, ENOTDIR, "not a folder");
    std::vector<std::string> ours;
    std::error_code error;
    for (std::filesystem::directory_iterator it(machineFolder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
            it->path().extension() == ".crt" && holds(readText(it->path().string()), body))
            ours.push_back(it->path().string());
    }
    if (error)
        return machineFailure(outcome, false, error.value(), "the folder cannot be read");
    for (const std::string& file : ours)
        if (::unlink(file.c_str()) != 0)
            return machineFailure(machineOutcome(file), true, errno, "the file cannot be removed");
    ::rmdir(machineFolder); // only when nothing else is left in it
    if (ours.empty() && !holds(readText(machineBundle), body)) {
        outcome.result = Result::absent;
        return outcome;
    }
    if (!updateMachineBundle(outcome))
        return outcome;
    outcome.result = ours.empty() ? Result::absent : Result::removed;
    return outcome;
}

// ---- The user's certificate databases ----

std::string databaseArgument(const std::string& folder) {
    return "sql:" + folder;
}

StoreOutcome userOutcome(const std::string& folder, Result result, std::string detail = {}) {
    StoreOutcome outcome;
    outcome.store = folder;
    outcome.result = result;
    outcome.detail = std::move(detail);
    return outcome;
}

// The nicknames under which the database lists this very certificate; nothing when the
// database cannot be read.
std::optional<std::vector<std::string>>
nicknamesHolding(const std::string& folder, const std::string& body, std::string& failure) {
    const std::string database = databaseArgument(folder);
    const ProgramOutput listing = runAndRead({certutil, "-L", "-d", database}, {}, largestText);
    if (listing.exitCode != 0) {
        failure = "not a certificate database: " + toolFailure("certutil", listing);
        return std::nullopt;
    }
    std::vector<std::string> found;
    for (const std::string& nickname : databaseNicknames(listing.output)) {
        const ProgramOutput entry =
            runAndRead({certutil, "-L", "-d", database, "-n", nickname, "-a"}, {}, largestText);
        if (entry.exitCode == 0 && holds(entry.output, body))
            found.push_back(nickname);
    }
    return found;
}

bool hasDatabaseFiles(const std::string& folder) {
    return exists(folder + "/cert9.db") || exists(folder + "/cert8.db");
}

StoreOutcome addToDatabase(const std::string& folder, const TrustedRoot& root,
                           const std::string& body) {
    if (!isFolder(folder) && !makePrivateFolder(folder))
        return userOutcome(folder, Result::failed, "the folder cannot be made");
    const std::string database = databaseArgument(folder);
    if (!hasDatabaseFiles(folder)) {
        // A new database as the browsers make one: without a password.
        const ProgramOutput made = runAndRead({certutil, "-N", "-d", database, "--empty-password"});
        if (made.exitCode != 0)
            return userOutcome(folder, Result::failed,
                               "the database cannot be made: " + toolFailure("certutil", made));
    }
    std::string failure;
    const auto present = nicknamesHolding(folder, body, failure);
    if (!present)
        return userOutcome(folder, Result::failed, failure);
    if (!present->empty())
        return userOutcome(folder, Result::present);
    const ProgramOutput added = runAndRead(
        {certutil, "-A", "-d", database, "-n", root.nickname, "-t", serverAuthorityTrust, "-a"},
        root.pem);
    if (added.exitCode != 0)
        return userOutcome(folder, Result::failed, toolFailure("certutil", added));
    return userOutcome(folder, Result::added);
}

StoreOutcome removeFromDatabase(const std::string& folder, const std::string& body) {
    const std::string database = databaseArgument(folder);
    std::string failure;
    auto holding = nicknamesHolding(folder, body, failure);
    if (!holding)
        return userOutcome(folder, Result::failed, failure);
    if (holding->empty())
        return userOutcome(folder, Result::absent);
    for (const std::string& nickname : *holding) {
        const ProgramOutput removed = runAndRead({certutil, "-D", "-d", database, "-n", nickname});
        if (removed.exitCode != 0)
            return userOutcome(folder, Result::failed, toolFailure("certutil", removed));
    }
    holding = nicknamesHolding(folder, body, failure);
    if (!holding || !holding->empty())
        return userOutcome(folder, Result::failed, "the certificate is still listed");
    return userOutcome(folder, Result::removed);
}

struct UserDatabase {
    std::string folder;
    bool listedButMissing = false; // a browser profile whose folder is gone
};

// Chromium's database: the classic one when it exists, else the newer place below the user's
// data folder ($XDG_DATA_HOME when it is an absolute path, as Chromium reads it; made on import).
// On removal every place that exists is searched, since the root may have gone to either.
std::vector<UserDatabase> chromiumDatabases(const std::string& home, bool forAdding) {
    const std::string classic = home + "/.pki/nssdb";
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const std::string newer = (dataHome != nullptr && dataHome[0] == '/' ? std::string(dataHome)
                                                                         : home + "/.local/share") +
                              "/pki/nssdb";
    std::vector<UserDatabase> databases;
    if (forAdding) {
        databases.push_back({isFolder(classic) ? classic : newer});
    } else {
        for (const std::string& folder : {classic, newer})
            if (isFolder(folder))
                databases.push_back({folder});
    }
    const std::string snap = home + "/snap/chromium/current/.pki/nssdb";
    if (isFolder(snap))
        databases.push_back({snap});
    return databases;
}

// Every profile that a profiles.ini of a Firefox installation lists.
std::vector<UserDatabase> firefoxDatabases(const std::string& home) {
    std::vector<UserDatabase> databases;
    for (const char* place :
         {"/.mozilla/firefox", "/.config/mozilla/firefox", "/snap/firefox/common/.mozilla/firefox",
          "/.var/app/org.mozilla.firefox/.mozilla/firefox"}) {
        const std::string folder = home + place;
        if (!exists(folder + "/profiles.ini"))
            continue;
        for (const std::string& profile :
             profileFolders(readText(folder + "/profiles.ini"), folder))
            databases.push_back({profile, !isFolder(profile)});
    }
    return databases;
}

std::vector<UserDatabase> userDatabases(bool forAdding) {
    const std::string home = homePath();
    if (home.empty())
        return {};
    std::vector<UserDatabase> databases = chromiumDatabases(home, forAdding);
    for (UserDatabase& profile : firefoxDatabases(home))
        databases.push_back(std::move(profile));
    return databases;
}

StoreOutcome missingTool() {
    return userOutcome("certutil", Result::failed, "certutil is missing (libnss3-tools)");
}

} // namespace

std::vector<StoreOutcome> addTrustedRoot(const TrustedRoot& root, StoreScope scope) {
    const std::string body = bodyOf(root);
    if (body.empty())
        return {userOutcome("", Result::failed, "not one certificate")};
    std::vector<StoreOutcome> outcomes;
    if (scope == StoreScope::machineAndUser)
        outcomes.push_back(addToMachine(root, body));
    const std::vector<UserDatabase> databases = userDatabases(true);
    if (!databases.empty() && ::access(certutil, X_OK) != 0)
        outcomes.push_back(missingTool());
    else
        for (const UserDatabase& database : databases)
            outcomes.push_back(database.listedButMissing
                                   ? userOutcome(database.folder, Result::skipped)
                                   : addToDatabase(database.folder, root, body));
    return outcomes;
}

std::vector<StoreOutcome> removeTrustedRoot(const TrustedRoot& root, StoreScope scope) {
    const std::string body = bodyOf(root);
    if (body.empty())
        return {userOutcome("", Result::failed, "not one certificate")};
    std::vector<StoreOutcome> outcomes;
    if (scope == StoreScope::machineAndUser)
        outcomes.push_back(removeFromMachine(body));
    const std::vector<UserDatabase> databases = userDatabases(false);
    if (!databases.empty() && ::access(certutil, X_OK) != 0)
        outcomes.push_back(missingTool());
    else
        for (const UserDatabase& database : databases)
            if (database.listedButMissing || !hasDatabaseFiles(database.folder))
                outcomes.push_back(userOutcome(database.folder, Result::absent));
            else
                outcomes.push_back(removeFromDatabase(database.folder, body));
    return outcomes;
}

} // namespace quillar::platform
