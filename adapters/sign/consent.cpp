#include "consent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "toolbox/encoding.h"

namespace quillar::sign {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
// How long add() waits for another writer of the list to finish.
constexpr std::chrono::seconds lockWait{5};

std::string systemError(int code) {
    return std::generic_category().message(code);
}

bool isSchemeCharacter(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

// A byte that never stands in a text line: the C0 controls but tab, and DEL.
bool isControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

enum class FileState { missing, read, unusable };

struct FileText {
    FileState state = FileState::unusable;
    std::string text;
    std::string problem; // for unusable: what the file is ("is a symbolic link")
};

// The list file's bytes, or why it is not read. Opened relative to the folder descriptor (or
// the working folder with AT_FDCWD) without following a symbolic link and without blocking on a
// FIFO; read no further than maxConsentFileBytes + 1.
FileText readListFile(int folder, const char* path) {
    FileText result;
    const UniqueFd file(
        openat(folder, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        const int error = errno;
        if (error == ENOENT)
            result.state = FileState::missing;
        else if (error == ELOOP)
            result.problem = "is a symbolic link";
        else
            result.problem = "cannot be opened: " + systemError(error);
        return result;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0) {
        result.problem = "cannot be examined: " + systemError(errno);
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.problem = "is not a regular file";
        return result;
    }
    if (status.st_uid != geteuid()) {
        result.problem = "belongs to another user";
        return result;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8] = {};
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777u);
        result.problem = std::string("may be changed by other users (mode ") + mode + ")";
        return result;
    }
    const std::string tooLarge = "is larger than " + std::to_string(maxConsentFileBytes) + " bytes";
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > maxConsentFileBytes) {
        result.problem = tooLarge;
        return result;
    }
    // One byte more than allowed, so that a file that grew since fstat is seen to be too large.
    result.text.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == result.text.size()) {
            if (size > maxConsentFileBytes) {
                result.text.clear();
                result.problem = tooLarge;
                return result;
            }
            result.text.resize(size + 4096 < maxConsentFileBytes + 1 ? size + 4096
                                                                     : maxConsentFileBytes + 1);
        }
        const ssize_t got = read(file.get(), result.text.data() + size, result.text.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.text.clear();
            result.problem = "cannot be read: " + systemError(errno);
            return result;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    result.text.resize(size);
    result.state = FileState::read;
    return result;
}

// The folder and every missing folder above it, made with mode 0700.
bool makeFolder(const std::filesystem::path& folder, std::string& problem) {
    struct stat status {};
    if (stat(folder.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return true;
        problem = "the consent list's folder " + folder.string() + " is not a folder";
        return false;
    }
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "the consent list's folder " + made.string() +
                      " cannot be made: " + systemError(errno);
            return false;
        }
    }
    return true;
}

// Waits for the folder's lock, up to lockWait. A file system without locks is written unlocked.
bool lockFolder(int folder) {
    const auto until = std::chrono::steady_clock::now() + lockWait;
    while (flock(folder, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string randomSuffix() {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<std::uint64_t>(getpid()) << 32;
    return bytesToHex(&bits, 6);
}

bool writeAll(int file, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(file, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Writes the text to a new file (mode 0600) in the folder and renames it to `name`.
bool replaceFile(int folder, const std::string& name, std::string_view text, std::string& problem) {
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < 10 && !file; ++attempt) {
        temporary = "." + name + ".new-" + randomSuffix();
        file.reset(openat(folder, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST)
            break;
    }
    if (!file) {
        problem = "cannot be written (no new file beside it: " + systemError(errno) + ")";
        return false;
    }
    int error = 0;
    if (fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), text) || fsync(file.get()) != 0)
        error = errno != 0 ? errno : EIO;
    if (!file.close() && error == 0)
        error = errno != 0 ? errno : EIO;
    if (error == 0 && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlinkat(folder, temporary.c_str(), 0);
        problem = "cannot be written: " + systemError(error);
        return false;
    }
    fsync(folder);
    return true;
}

} // namespace

bool isConsentOrigin(std::string_view text) {
    if (text.empty() || text.size() > maxConsentLineBytes)
        return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte > '~')
            return false;
    }
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0 || !isAsciiLetter(text[0]))
        return false;
    for (const char c : text.substr(0, separator))
        if (!isSchemeCharacter(c))
            return false;
    const std::string_view authority = text.substr(separator + 3);
    return !authority.empty() && authority.front() != ':' &&
           authority.find_first_of("/?#@\\") == std::string_view::npos;
}

ConsentListText parseConsentList(std::string_view text) {
    ConsentListText list;
    const auto refuse = [&list](std::string problem) {
        list.usable = false;
        list.origins.clear();
        list.problem = std::move(problem);
        return list;
    };
    if (text.size() > maxConsentFileBytes)
        return refuse("it is larger than " + std::to_string(maxConsentFileBytes) + " bytes");
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark)
        text.remove_prefix(byteOrderMark.size());
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string where = "line " + std::to_string(number);
        if (line.size() > maxConsentLineBytes)
            return refuse(where + " is longer than " + std::to_string(maxConsentLineBytes) +
                          " bytes");
        for (const char c : line)
            if (isControlByte(c))
                return refuse(where + " holds a control byte (not a text file?)");
        const std::string_view entry = trimmed(line, " \t");
        if (entry.empty() || entry.front() == '#')
            continue;
        if (!isConsentOrigin(entry))
            return refuse(where + " is not an origin (scheme://host[:port])");
        if (list.origins.size() == maxConsentEntries)
            return refuse("it has more than " + std::to_string(maxConsentEntries) + " entries (" +
                          where + ")");
        list.origins.emplace_back(entry);
    }
    list.usable = true;
    return list;
}

ConsentList::ConsentList(std::filesystem::path file) : file_(std::move(file)) {}

ConsentLookup ConsentList::lookup(const std::string& origin) const {
    const std::string named = "the consent list " + file_.string();
    try {
        const FileText file = readListFile(AT_FDCWD, file_.c_str());
        if (file.state == FileState::missing)
            return {ConsentState::notApproved, {}};
        if (file.state == FileState::unusable)
            return {ConsentState::unusable, named + " " + file.problem};
        const ConsentListText list = parseConsentList(file.text);
        if (!list.usable)
            return {ConsentState::unusable, named + " is unusable: " + list.problem};
        for (const auto& entry : list.origins)
            if (equalsIgnoringCase(entry, origin))
                return {ConsentState::approved, {}};
        return {ConsentState::notApproved, {}};
    } catch (const std::exception&) {
        return {ConsentState::unusable, named + " cannot be read: out of memory"};
    }
}

bool ConsentList::add(const std::string& origin, std::string& problem) {
    problem.clear();
    const std::string named = "the consent list " + file_.string();
    if (!isConsentOrigin(origin)) {
        problem = "not added to " + named + ": not an origin (scheme://host[:port])";
        return false;
    }
    try {
        const std::string name = file_.filename().string();
        if (name.empty() || name == "." || name == "..") {
            problem = named + " names no file";
            return false;
        }
        const std::filesystem::path folder =
            file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
        if (!makeFolder(folder, problem))
            return false;
        const UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folderFd) {
            problem = "the consent list's folder " + folder.string() +
                      " cannot be opened: " + systemError(errno);
            return false;
        }
        if (!lockFolder(folderFd.get())) {
            problem = named + " is being changed by another program; not changed";
            return false;
        }
        // The lock goes with the descriptor, when folderFd is closed.
        FileText file = readListFile(folderFd.get(), name.c_str());
        if (file.state == FileState::unusable) {
            problem = named + " " + file.problem + "; not changed";
            return false;
        }
        const ConsentListText list = parseConsentList(file.text);
        if (!list.usable) {
            problem = named + " is unusable: " + list.problem + "; not changed";
            return false;
        }
        for (const auto& entry : list.origins)
            if (equalsIgnoringCase(entry, origin))
                return true;
        if (list.origins.size() >= maxConsentEntries) {
            problem = named + " is full (" + std::to_string(maxConsentEntries) + " entries)";
            return false;
        }
        std::string text = std::move(file.text);
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += origin;
        text += '\n';
        if (text.size() > maxConsentFileBytes) {
            problem = named + " is full (" + std::to_string(maxConsentFileBytes) + " bytes)";
            return false;
        }
        if (!replaceFile(folderFd.get(), name, text, problem)) {
            problem = named + " " + problem;
            return false;
        }
        return true;
    } catch (const std::exception&) {
        problem = named + " cannot be changed: out of memory";
        return false;
    }
}

} // namespace quillar::sign
