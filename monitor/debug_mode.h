// Debug mode: the log ini file in the user's runtime folder that every program looks for, the
// log folder on the desktop, and the pulse that flips the running programs' logging.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace quillar::monitor {

struct DebugModeHooks {
    std::function<void()> closeAboutBox;                 // an open About box closes
    std::function<void(const std::string&)> showBalloon; // a notice the user always sees
    std::function<std::string(bool on)> balloonText;     // "Turn on/off debug mode", localised
};

class DebugMode {
  public:
    // logIniPath: the ini file; logIniText: its text; logFolder: the folder its Log File names;
    // logPrefix: the monitor's log prefix.
    DebugMode(std::string logIniPath, std::string logIniText, std::string logFolder,
              std::string logPrefix, DebugModeHooks hooks);

    // On while the ini file exists (read once at start).
    bool isOn() const noexcept { return on_.load(); }
    void start();
    void stop();
    void toggle() { isOn() ? stop() : start(); }

  private:
    std::string logIniPath_;
    std::string logIniText_;
    std::string logFolder_;
    std::string logPrefix_;
    DebugModeHooks hooks_;
    std::atomic<bool> on_;
};

// The screenshot's file: "<desktop>/KORVENTAQuillar <textScreenshots> <YYYY-MM-DD hh-mm-ss>.png".
std::string screenshotFileName(const std::string& desktopFolder, const std::string& textScreenshots,
                               const std::string& timeStamp);

} // namespace quillar::monitor
