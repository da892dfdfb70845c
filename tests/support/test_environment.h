// Environment variables a test sets and puts back afterwards, private folders, whole files and
// their permission bits, waits for a condition, counts of a text, a command's output, and moments
// of the local calendar: the set-up the platform, log, IPC, process,
// worker and monitor tests share.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace quillar::testing {

// Remembers each variable's value before its first change and restores them all on restore()
// or destruction.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() { restore(); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
#ifdef _WIN32
        ::_putenv_s(name.c_str(), value.c_str());
#else
        ::setenv(name.c_str(), value.c_str(), 1);
#endif
    }
    // Keeps the current value, so that a later restore() puts it back after the code under test
    // changed it.
    void keep(const std::string& name) {
        remember(name);
    }

    void restore() {
        for (const auto& [name, value] : saved_)
#ifdef _WIN32
            ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
#endif
        saved_.clear();
    }

  private:
    void remember(const std::string& name) {
        if (saved_.contains(name))
            return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// The path's name in UTF-8, as the product's calls take names on every system (a plain
// string() is the ANSI code page's on Windows, which cannot name every file).
inline std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// A new, empty folder only its owner may enter (anything left from an earlier run is removed).
inline std::filesystem::path makePrivateTestFolder(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

// A new folder of its own below the temporary folder, only its owner may enter. Unique even among
// processes of different process namespaces, whose ids repeat.
inline std::filesystem::path makeUniqueTestFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
#ifdef _WIN32
    if (::_mktemp_s(pattern.data(), pattern.size() + 1) != 0 ||
        !std::filesystem::create_directory(pattern))
#else
    if (::mkdtemp(pattern.data()) == nullptr)
#endif
        throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                                std::error_code(errno, std::generic_category()));
    return pattern;
}

// Makes a symbolic link at link that points to target. On Windows false where this user may
// make none: that needs a privilege most users lack, and wine makes no links at all; elsewhere a
// failure throws.
inline bool makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    return !error;
#else
    std::filesystem::create_symlink(target, link);
    return true;
#endif
}

// Why a test skips what needs a symbolic link when makeSymlink could make none.
inline constexpr const char* noSymlinksHere =
    "this user may make no symbolic links here (Windows gives that right to few users, and wine "
    "makes none)";

#ifdef _WIN32
// A program of Windows' system folder (%SystemRoot%\System32), by its file name.
inline std::string windowsSystemProgram(const std::string& name) {
    const char* root = std::getenv("SystemRoot");
    return std::string(root ? root : "C:\\Windows") + "\\System32\\" + name;
}
#endif

// A moment of the local calendar.
inline std::chrono::system_clock::time_point
localMoment(int year, int month, int day, int hour, int minute, int second, int millisecond = 0) {
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    calendar.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&calendar)) +
           std::chrono::milliseconds(millisecond);
}

// The whole file's bytes; empty when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Replaces the file's contents with the bytes.
inline void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Polls the condition every pollMs until it holds (true) or timeoutMs have passed (false).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// The permission bits of the file or folder itself (a symbolic link is not followed); 0 when it
// is missing.
inline unsigned fileMode(const std::filesystem::path& path) {
#ifdef _WIN32
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return error ? 0 : static_cast<unsigned>(status.permissions()) & 07777;
#else
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
#endif
}

// How often the part stands in the text, without overlaps.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++found;
    return found;
}

// What the shell command writes to its standard output and error.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

} // namespace quillar::testing
