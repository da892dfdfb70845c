// The three programs' names: as files and processes, and as the protocol names their channels,
// records, locks and log texts use (the names with ".exe" of the system the protocol comes from).
#pragma once

#include <string>
#include <string_view>

namespace quillar {

// Program files (and so process names).
#ifdef _WIN32
inline constexpr const char* serviceProgram = "KORVENTAQuillar.exe";
inline constexpr const char* monitorProgram = "KORVENTAQuillarMonitor.exe";
inline constexpr const char* workerProgram = "KORVENTAQuillarWorker.exe";
#else
inline constexpr const char* serviceProgram = "KORVENTAQuillar";
inline constexpr const char* monitorProgram = "KORVENTAQuillarMonitor";
inline constexpr const char* workerProgram = "KORVENTAQuillarWorker";
#endif

// Channel names: the message window classes, record addressees and lock names.
inline constexpr const char* serviceChannel = "KORVENTAQuillar.exe";
inline constexpr const char* monitorChannel = "KORVENTAQuillarMonitor.exe";
inline constexpr const char* watchdogChannel = "KORVENTAQuillarWatchdog";

// The one place where a channel name becomes the program's name: the name without a final
// ".exe" (letter case ignored). Other names stay as they are. Its file is that name with the
// system's program ending (programSuffix: none on Linux, ".exe" on Windows).
std::string programFileOf(std::string_view channelName);

} // namespace quillar
