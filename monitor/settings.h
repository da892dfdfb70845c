// The monitor's three settings and their file, and the text of the log ini file that debug mode
// writes.
#pragma once

#include <atomic>
#include <string>

namespace quillar::monitor {

// The settings file in the copy path (no extension).
inline constexpr const char* settingsFileName = "KORVENTAQuillarConfig";

struct MonitorSettings {
    std::atomic<bool> isScreenShot{false};   // the print-screen keys make a screenshot
    std::atomic<bool> silentmode{false};     // no balloons for service start, stop and restart
    std::atomic<bool> autocheckupdate{true}; // kept and toggled; nothing else acts on it
};

// Reads the file: missing or empty, the defaults are written. For each key in the order
// isScreenShot, silentmode, autocheckupdate: "<key>=false" anywhere in the text makes it false,
// else "<key>=true" makes it true, else the file is rewritten at once from the values known then.
// Files larger than settingsFileLimit are read no further than that.
void loadSettings(MonitorSettings& settings, const std::string& file);
inline constexpr std::size_t settingsFileLimit = 64 * 1024;

// Writes "isScreenShot=..", "silentmode=..", "autocheckupdate=.." ("true"/"false"), one per line,
// each ending in a line end; failures are ignored.
void saveSettings(const MonitorSettings& settings, const std::string& file);

// "[KORVENTAQuillar]\nLog File=<desktop>/QuillarLog/KORVENTAQuillar.txt\nLog Level=5", at most
// 511 bytes; without a desktop folder the log goes to the private state folder instead.
std::string logIniText(const std::string& desktopFolder, const std::string& stateFolder);

} // namespace quillar::monitor
