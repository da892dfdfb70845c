// Plain file operations with CreateFileW, WriteFile and LockFileEx. Files this layer creates
// get an access list that lets the user alone in (the 0600 of the Linux side), and a reparse
// point (a symbolic link, a junction) in a file's place is opened itself, never followed. The
// C runtime and std::filesystem get the names in UTF-16, never in the ANSI code page.
#include "platform/files/files.h"

#include <windows.h>

#include "platform/crypto/random.h"
#include "platform/system/win32_support_win.h"

namespace quillar::platform {

namespace {

using win::UniqueHandle;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Room below a size limit within which appends need no lock (see appendLocked).
constexpr std::int64_t lockFreeMargin = 64 * 1024;

// A file on a disk: no folder, no device or pipe, and no reparse point.
bool isPlainFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return ::GetFileType(file) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Opens (or creates, private) the file with the access; a reparse point or anything but a
// plain file in its place gives no handle.
UniqueHandle openPlain(const std::string& path, DWORD access, DWORD disposition,
                       DWORD* error = nullptr) {
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name) {
        if (error)
            *error = ERROR_INVALID_NAME;
        return {};
    }
    win::PrivateSecurity security(win::PrivateSecurity::Kind::file);
    const bool creates = disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
    if (creates && security.attributes() == nullptr) {
        if (error)
            *error = ERROR_INVALID_SECURITY_DESCR;
        return {};
    }
    UniqueHandle file(::CreateFileW(name->c_str(), access, shareAll,
                                    creates ? security.attributes() : nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        if (error)
            *error = ::GetLastError();
        return {};
    }
    if (!isPlainFile(file.get())) {
        if (error)
            *error = ERROR_CANT_ACCESS_FILE;
        return {};
    }
    return file;
}

// Writes everything and closes the file; a failed close counts as a failed write.
bool writeAllAndClose(UniqueHandle file, std::string_view bytes) {
    bool ok = true;
    while (ok && !bytes.empty()) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        ok = ::WriteFile(file.get(), bytes.data(), step, &written, nullptr) && written > 0;
        if (ok)
            bytes.remove_prefix(written);
    }
    return ::CloseHandle(file.release()) && ok;
}

std::optional<std::int64_t> sizeOf(HANDLE file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size))
        return std::nullopt;
    return size.QuadPart;
}

// The lock of appendLocked: one byte far beyond any content. Windows' byte-range locks are
// binding, so a lock on the file's data would make the lock-free writers' appends fail; one
// out there orders the writers that take it and stands in nobody's way.
constexpr DWORD lockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD lockOffsetHigh = 0x7FFFFFFFu;

bool lockForAppend(HANDLE file) {
    OVERLAPPED where{};
    where.Offset = lockOffsetLow;
    where.OffsetHigh = lockOffsetHigh;
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != FALSE;
}

} // namespace

bool appendToFile(const std::string& path, std::string_view bytes) {
    // Append access alone: every write lands at the end, whoever else writes.
    UniqueHandle file = openPlain(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    return file && writeAllAndClose(std::move(file), bytes);
}

AppendResult appendLocked(const std::string& path, std::string_view bytes, std::int64_t maxSize,
                          bool create) {
    DWORD error = 0;
    UniqueHandle file = openPlain(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  create ? OPEN_ALWAYS : OPEN_EXISTING, &error);
    if (!file && !create && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
        return AppendResult::missing;
    if (!file) { // a full file that may be read but not written still counts as full
        const std::optional<std::int64_t> size = maxSize > 0 ? fileSize(path) : std::nullopt;
        return size && *size > maxSize ? AppendResult::overLimit : AppendResult::failed;
    }
    // Without a limit, or far below it, no order of the writers can change any size decision,
    // and appends through append access never interleave, so the lock is only needed near the
    // limit.
    const auto write = [&] {
        return writeAllAndClose(std::move(file), bytes) ? AppendResult::written
                                                        : AppendResult::failed;
    };
    if (maxSize <= 0)
        return write();
    std::optional<std::int64_t> size = sizeOf(file.get());
    if (!size)
        return AppendResult::failed;
    if (*size + static_cast<std::int64_t>(bytes.size()) + lockFreeMargin <= maxSize)
        return write();
    // Without the lock the line is still written: losing it would be worse than a size
    // decision made out of turn. Closing the file drops the lock.
    lockForAppend(file.get());
    size = sizeOf(file.get());
    if (!size)
        return AppendResult::failed;
    if (*size > maxSize)
        return AppendResult::overLimit;
    return write();
}

bool writePrivateFile(const std::string& path, std::string_view bytes) {
    UniqueHandle file = openPlain(path, GENERIC_WRITE, OPEN_ALWAYS);
    if (!file || !::SetEndOfFile(file.get()))
        return false;
    return writeAllAndClose(std::move(file), bytes);
}

std::optional<std::string> readFileStart(const std::string& path, std::size_t room,
                                         bool followLink) {
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name)
        return std::nullopt;
    const UniqueHandle file(::CreateFileW(
        name->c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!file || !isPlainFile(file.get()))
        return std::nullopt;
    std::string text(room, '\0');
    std::size_t got = 0;
    while (got < room) {
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(room - got, 1u << 30));
        DWORD read = 0;
        if (!::ReadFile(file.get(), text.data() + got, step, &read, nullptr) || read == 0)
            break;
        got += read;
    }
    text.resize(got);
    return text;
}

bool replacePrivateFile(const std::string& path, std::string_view bytes) {
    // An empty path would put the temporary file into the working folder.
    if (path.empty())
        return false;
    // A new file of a random name beside the old one: CREATE_NEW never opens what is there.
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[6];
        if (!systemRandom(random, sizeof random))
            return false;
        std::string temporary = path + ".";
        for (const unsigned char byte : random)
            temporary += letters[byte % (sizeof letters - 1)];
        DWORD error = 0;
        UniqueHandle file = openPlain(temporary, GENERIC_WRITE, CREATE_NEW, &error);
        if (!file) {
            if (error == ERROR_FILE_EXISTS)
                continue;
            return false;
        }
        if (!writeAllAndClose(std::move(file), bytes) || !renameFile(temporary, path)) {
            removeFile(temporary);
            return false;
        }
        return true;
    }
    return false;
}

bool removeFile(const std::string& path) {
    const std::optional<std::wstring> name = win::widePath(path);
    return name && ::DeleteFileW(name->c_str());
}

bool renameFile(const std::string& from, const std::string& to) {
    const std::optional<std::wstring> source = win::widePath(from);
    const std::optional<std::wstring> target = win::widePath(to);
    return source && target &&
           ::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool flushToDisk(const std::string& path) {
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name)
        return false;
    // Backup semantics open a folder as well; flushing one writes its list of names.
    const UniqueHandle file(
        ::CreateFileW(name->c_str(), GENERIC_WRITE, shareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file && ::FlushFileBuffers(file.get());
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name)
        return std::nullopt;
    const UniqueHandle file(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
        return std::nullopt;
    return sizeOf(file.get());
}

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    const std::optional<std::wstring> name = win::widePath(utf8Path);
    const std::optional<std::wstring> wideMode = win::toWide(mode != nullptr ? mode : "");
    return name && wideMode ? ::_wfopen(name->c_str(), wideMode->c_str()) : nullptr;
}

std::filesystem::path pathFromUtf8(const std::string& utf8Path) {
    std::optional<std::wstring> name = win::toWide(utf8Path);
    return name ? std::filesystem::path(std::move(*name)) : std::filesystem::path();
}

std::string utf8FromPath(const std::filesystem::path& path) {
    return win::toUtf8(path.native());
}

} // namespace quillar::platform
