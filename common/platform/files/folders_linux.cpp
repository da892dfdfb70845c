// Folders on Linux: /proc/self/exe, the XDG base folders and a private fallback under /tmp.
#include "platform/files/folders.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/product.h"

namespace quillar::platform {
namespace {

// An unset variable and an empty one both come back as an empty string, so callers need only test
// empty().
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The size test keeps the root: "/srv//" becomes "/srv", while "/" stays "/".
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A folder the user alone may use: a real folder (no symlink), owned by us, mode 0700.
bool isPrivateFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    // The mask takes in the setuid, setgid and sticky bits too, so 01700 is refused just as 0755
    // is.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// ${variable:-$HOME/fallback}; empty when neither is known.
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
    std::string folder = environment(variable);
    // A relative value is treated as if the variable were unset, and the folder below home is
    // used.
    if (!folder.empty() && folder.front() == '/')
        return withoutTrailingSeparators(folder);
    const std::string home = homePath();
    if (home.empty())
        return {};
    return withoutTrailingSeparators(home) + "/" + fallbackBelowHome;
}

std::string privateFolderOrEmpty(const std::string& path) {
    if (path.empty() || !makePrivateFolder(path))
        return {};
    return path;
}

} // namespace

std::string executableFile() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink cuts a long path silently and adds no terminator, so only a length below the
        // buffer's size proves the path whole. A path of 256 bytes fills the first buffer and is
        // read again with 512.
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

std::string executePath() {
    const std::string file = executableFile();
    const auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return {};
    // "/opt/app/prog" gives "/opt/app"; for "/prog" the cut would leave nothing, so the root is
    // returned.
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

std::string copyPath(const std::string& name) {
    // The override names the data folder itself, so that tests and portable set-ups can move it.
    const std::string override = environment("QUILLAR_DATA_DIR");
    if (!override.empty())
        return privateFolderOrEmpty(withoutTrailingSeparators(override));
    const std::string base = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (base.empty())
        return {};
    return privateFolderOrEmpty(name.empty() ? base : base + "/" + name);
}

std::string userTempPath() {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        return withoutTrailingSeparators(runtime) + "/";
    const std::string folder =
        "/tmp/" + std::string(productName) + "-" + std::to_string(::geteuid());
    // A folder left by an earlier run is no failure here; the check below decides whether it may
    // be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // /tmp is shared: a folder someone else made (or a symlink) must never be used.
    if (!isPrivateFolder(folder))
        return {};
    return folder + "/";
}

std::string ipcBasePath() {
    const std::string temp = userTempPath();
    if (temp.empty())
        return {};
    // userTempPath ends with "/", so no separator is added.
    const std::string base = temp + productName;
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a folder
    // of the user.
    if (::lstat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    return base;
}

std::string privateStatePath() {
    const std::string base = xdgFolder("XDG_STATE_HOME", ".local/state");
    return base.empty() ? std::string() : privateFolderOrEmpty(base + "/" + productName);
}

std::string systemConfigPath() {
    return "/etc";
}

std::string homePath() {
    const std::string home = environment("HOME");
    if (!home.empty())
        return withoutTrailingSeparators(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // entry's strings lie in the local buffer and must be copied before it goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    return withoutTrailingSeparators(found->pw_dir);
}

std::string desktopPath() {
    const std::string home = homePath();
    if (home.empty())
        return {};
    const std::string config = xdgFolder("XDG_CONFIG_HOME", ".config");
    std::ifstream dirs(config + "/user-dirs.dirs");
    std::string line;
    // When the file cannot be opened the loop never runs, and the default below home is returned.
    while (std::getline(dirs, line)) {
        const std::string key = "XDG_DESKTOP_DIR=";
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        // Trailing blanks go first, or the closing quote would not be the last character and the
        // quotes would stay.
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With home "/home/ann", "$HOME/Desk" becomes "/home/ann/Desk"; 5 is the length of
        // "$HOME".
        if (value.rfind("$HOME", 0) == 0)
            value = home + value.substr(5);
        // A value that is still not absolute is passed over, and a later line may supply one.
        if (!value.empty() && value.front() == '/')
            return withoutTrailingSeparators(value);
    }
    return home + "/Desktop";
}

std::string userName() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The password database comes before $USER here, whereas homePath asks the environment first.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    return environment("USER");
}

bool makePrivateFolder(const std::string& path) {
    if (path.empty())
        return false;
    struct stat info {};
    // What already exists is left unchanged, its mode included: a folder, or a link to one, gives
    // true, anything else false.
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    // Parents are made from the top down: "/a/b/c" tries "/a", then "/a/b". Starting at 1 skips
    // the root's slash. Results are ignored because parents often exist already; one that could
    // not be made shows up as a failure of the last mkdir.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // EEXIST may also mean that a file took the name meanwhile, so the type is tested again.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace quillar::platform
