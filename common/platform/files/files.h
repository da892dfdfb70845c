// Plain file operations for writers that keep no file open between writes (the log), and
// file names in UTF-8 for the C runtime's and the standard library's file calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillar::platform {

// Appends the bytes with one open, write and close; the file is created mode 0600 when missing,
// and a symbolic link in its place is refused. False when any step fails.
bool appendToFile(const std::string& path, std::string_view bytes);

enum class AppendResult { written, overLimit, failed, missing };

// Appends the bytes under an exclusive lock on the file itself: open, lock, size test, write,
// close (which drops the lock). Every writer of the file, in any process, takes the same lock,
// so its lines never interleave and size decisions are made one writer at a time; a holder that
// dies drops the lock. With maxSize > 0 nothing is written when the file is already larger
// than maxSize (overLimit). Without a limit, or more than 64 KiB below it, the lock is skipped:
// no writer's decision can depend on another's there, and O_APPEND writes do not interleave.
// The file is created mode 0600 (without create, a missing file gives missing and nothing is
// written); a symbolic link is refused.
AppendResult appendLocked(const std::string& path, std::string_view bytes, std::int64_t maxSize,
                          bool create = true);

// Creates or truncates the file and writes the bytes; a new file is created mode 0600, and a
// symbolic link or anything but a regular file in its place is refused. False on any failure.
bool writePrivateFile(const std::string& path, std::string_view bytes);

// Writes the bytes to a new file of mode 0600 beside the old one and renames it over it: the
// result is private whatever mode the old file had, a reader sees the old text or the new one,
// and a symbolic link in the file's place is replaced, never followed. False on any failure.
bool replacePrivateFile(const std::string& path, std::string_view bytes);

// The first bytes (at most room) of a regular file; nothing when it cannot be opened. A folder,
// a FIFO or a device in the file's place counts as a file that cannot be opened, and so does a
// symbolic link unless followLink is set (then the file it names is read, if it is regular).
std::optional<std::string> readFileStart(const std::string& path, std::size_t room,
                                         bool followLink = false);

// Removes the file (a symbolic link itself, never what it points to); false when it cannot.
bool removeFile(const std::string& path);

// Gives the file the other name at once, replacing a file of that name; false when it cannot.
bool renameFile(const std::string& from, const std::string& to);

// Waits until the file's (or folder's) contents, or its list of names, are on the disk.
bool flushToDisk(const std::string& path);

// Size in bytes of the file; nothing when it does not exist or cannot be examined.
std::optional<std::int64_t> fileSize(const std::string& path);

// Every name below is UTF-8 on every system. The C runtime's and std::filesystem's calls that
// take a plain string read it in the ANSI code page on Windows, which names another file, or
// none, once a character lies beyond ASCII (a user "Zoë" has one in every path below the
// profile); these are the calls to use instead.

// Opens the file as fopen does with the mode ("r", "rb", "ab", ...); null when it cannot, and
// on Windows for a name that is not UTF-8. The caller closes it with fclose.
std::FILE* openFile(const std::string& utf8Path, const char* mode);

// The path of std::filesystem that the name names; on Windows a name that is not UTF-8 gives
// the empty path, which names no file.
std::filesystem::path pathFromUtf8(const std::string& utf8Path);

// The path's name in UTF-8 (on Windows a lone surrogate in it becomes U+FFFD).
std::string utf8FromPath(const std::filesystem::path& path);

} // namespace quillar::platform
