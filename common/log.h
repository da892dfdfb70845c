// The log library shared by all programs: the ini-configured core and the log calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillar {

// Status codes of initLog and readLogIniValue.
inline constexpr int logIniUnreadable = 101;
inline constexpr int logNoSection = 102;
inline constexpr int logNoKey = 103;
inline constexpr int logValueTooLong = 104;
inline constexpr int logAlreadyConfigured = -1;
inline constexpr int logLevelTooHigh = -2;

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

} // namespace quillar

#define QUILLAR_LOG_NULL(name) ::quillar::logNullParameter(name, __FILE__, __LINE__)
#define QUILLAR_LOG_NOMEM() ::quillar::logAllocationFailure(__FILE__, __LINE__)
