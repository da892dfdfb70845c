// Plain file operations for writers that keep no file open between writes (the log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillar::platform {

// Appends the bytes with one open, write and close; the file is created mode 0600 when missing,
// and a symbolic link in its place is refused. False when any step fails.
bool appendToFile(const std::string& path, std::string_view bytes);

enum class AppendResult { written, overLimit, failed };

// Like appendToFile, but writes only when the file's size is not above maxSize. The size is
// taken from the opened file, so the test and the write cost no extra path lookup.
AppendResult appendToFileWithin(const std::string& path, std::string_view bytes,
                                std::int64_t maxSize);

// Size in bytes of the file; nothing when it does not exist or cannot be examined.
std::optional<std::int64_t> fileSize(const std::string& path);

} // namespace quillar::platform
