// Plain file operations with open(2), write(2) and stat(2). Names are bytes to Linux, so UTF-8
// names go to the calls as they are.
#include "platform/files/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace quillar::platform {

namespace {

// Room below a size limit within which appends need no lock (see appendLocked).
constexpr std::int64_t lockFreeMargin = 64 * 1024;

UniqueFd openForAppend(const std::string& path, bool create = true) {
    return UniqueFd(::open(
        path.c_str(), O_WRONLY | O_APPEND | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Writes everything and closes the file; a failed close counts as a failed write.
bool writeAllAndClose(UniqueFd fd, std::string_view bytes) {
    bool ok = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return fd.close() && ok;
}

} // namespace

bool appendToFile(const std::string& path, std::string_view bytes) {
    UniqueFd fd = openForAppend(path);
    return fd && writeAllAndClose(std::move(fd), bytes);
}

AppendResult appendLocked(const std::string& path, std::string_view bytes, std::int64_t maxSize,
                          bool create) {
    UniqueFd fd = openForAppend(path, create);
    struct stat info {};
    if (!fd && !create && errno == ENOENT)
        return AppendResult::missing;
    if (!fd) { // a full file that may be read but not written still counts as full
        return maxSize > 0 && ::stat(path.c_str(), &info) == 0 && info.st_size > maxSize
                   ? AppendResult::overLimit
                   : AppendResult::failed;
    }
    // Without a limit, or far below it, no order of the writers can change any size decision,
    // and an O_APPEND write of a regular file is never interleaved with another, so the lock
    // is only needed near the limit. That saves a system call on almost every line.
    const auto write = [&] {
        return writeAllAndClose(std::move(fd), bytes) ? AppendResult::written
                                                      : AppendResult::failed;
    };
    if (maxSize <= 0)
        return write();
    // lseek gives the size without the path handling that fstat's glibc form costs.
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0)
        return AppendResult::failed;
    if (size + static_cast<std::int64_t>(bytes.size()) + lockFreeMargin <= maxSize)
        return write();

    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    // Without the lock the line is still written: losing it would be worse than a size
    // decision made out of turn.
    size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0)
        return AppendResult::failed;
    if (size > maxSize)
        return AppendResult::overLimit;
    return write();
}

bool writePrivateFile(const std::string& path, std::string_view bytes) {
    // O_NONBLOCK keeps a FIFO planted in the file's place from stalling the open.
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd)
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd.get(), 0) != 0)
        return false;
    return writeAllAndClose(std::move(fd), bytes);
}

std::optional<std::string> readFileStart(const std::string& path, std::size_t room,
                                         bool followLink) {
    // O_NONBLOCK keeps a FIFO in the file's place from stalling the open; fstat then refuses it.
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW)));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string text(room, '\0');
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::read(fd.get(), text.data() + got, room - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

bool replacePrivateFile(const std::string& path, std::string_view bytes) {
    // An empty path would put the temporary file into the working folder.
    if (path.empty())
        return false;
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return false;
    bool written = true;
    while (written && !bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!fd.close() || !written || !renameFile(temporary, path)) {
        removeFile(temporary);
        return false;
    }
    return true;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool renameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool flushToDisk(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd && ::fsync(fd.get()) == 0;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_size;
}

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    return std::fopen(utf8Path.c_str(), mode);
}

std::filesystem::path pathFromUtf8(const std::string& utf8Path) {
    return std::filesystem::path(utf8Path);
}

std::string utf8FromPath(const std::filesystem::path& path) {
    return path.string();
}

} // namespace quillar::platform
