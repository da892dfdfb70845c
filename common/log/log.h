// The log library shared by all programs: the ini-configured core and the log calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace quillar {

// Status codes of initLog and readLogIniValue.
inline constexpr int logIniUnreadable = 101;
inline constexpr int logNoSection = 102;
inline constexpr int logNoKey = 103;
inline constexpr int logValueTooLong = 104;
inline constexpr int logAlreadyConfigured = -1;
inline constexpr int logLevelTooHigh = -2;

// Files a day keeps besides the one being written once lines roll over to numbered files: when
// the number moves on, the file that many numbers back is deleted.
inline constexpr int keptRolledFiles = 5;
// A text longer than this is cut in a log call's line, which then notes its whole length.
inline constexpr std::size_t longestLoggedText = 1024;

// Core.
int initLog(const char* iniPath);
int writeLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void openLogMutex();
void resetLog();
int readLogIniValue(const char* key, char* buffer, std::size_t size, const char* iniPath);

// The process-wide switch of the log calls, and the prefix in brackets at their start.
extern std::atomic<bool> logEnabled;
void setLogPrefix(const char* prefix); // cut at 63 characters
const char* logPrefix();

// Log calls: one line at level 5 while logEnabled is on; a missing title or text is empty.
void logNormal(const char* title, const char* text);
void logNormalInt(const char* title, std::int32_t number);
void logNormalWide(const char* title, const char16_t* text);
void logWarning(const char* title, const char* text);
void logWarningInt(const char* title, std::int32_t number);
void logError(const char* title, const char* text);
void logErrorInt(const char* title, std::int32_t number);

// The conventions' lines for a missing argument and a failed allocation.
void logNullParameter(const char* name, const char* file, int line);
void logAllocationFailure(const char* file, int line);

// Runs body and gives its result. When memory runs out inside it, writes the allocation-failure
// lines naming the caller's file and line and gives fallback instead:
//     return guardAllocation([&] { return std::optional<std::string>(text); }, std::nullopt);
template <typename Body>
requires(!std::is_void_v<std::invoke_result_t<Body>>) std::invoke_result_t<Body> guardAllocation(
    Body&& body, std::type_identity_t<std::invoke_result_t<Body>> fallback,
    const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        logAllocationFailure(file, line);
        return fallback;
    }
}

// The same for a body without a result: an allocation failure ends it with the lines.
template <typename Body>
requires std::is_void_v<std::invoke_result_t<Body>>
void guardAllocation(Body&& body, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) {
    try {
        std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        logAllocationFailure(file, line);
    }
}

} // namespace quillar

#define QUILLAR_LOG_NULL(name) ::quillar::logNullParameter(name, __FILE__, __LINE__)
#define QUILLAR_LOG_NOMEM() ::quillar::logAllocationFailure(__FILE__, __LINE__)
