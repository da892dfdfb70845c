// Writing and removing the log ini file, and the monitor's own logging with it.
#include "debug_mode.h"

#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "platform/files/files.h"
#include "program/log_setup.h"
#include "toolbox/files.h"

namespace quillar::monitor {

DebugMode::DebugMode(std::string logIniPath, std::string logIniText, std::string logFolder,
                     std::string logPrefix, DebugModeHooks hooks)
    : logIniPath_(std::move(logIniPath)), logIniText_(std::move(logIniText)),
      logFolder_(std::move(logFolder)), logPrefix_(std::move(logPrefix)), hooks_(std::move(hooks)),
      on_(fileExists(logIniPath_.c_str())) {}

void DebugMode::start() {
    on_ = true;
    hooks_.closeAboutBox();
    if (!platform::writePrivateFile(logIniPath_, logIniText_))
        logWarning("[Warning] ", "Write log ini file fail");
    logNormal("Try to create: ", logFolder_.c_str());
    std::error_code ignored;
    std::filesystem::create_directory(logFolder_, ignored);
    setLog(logPrefix_.c_str());
    pulseDebugEvent();
    hooks_.showBalloon(hooks_.balloonText(true));
}

void DebugMode::stop() {
    on_ = false;
    hooks_.closeAboutBox();
    platform::removeFile(logIniPath_);
    disableLog();
    pulseDebugEvent();
    hooks_.showBalloon(hooks_.balloonText(false));
}

std::string screenshotFileName(const std::string& desktopFolder, const std::string& textScreenshots,
                               const std::string& timeStamp) {
    return desktopFolder + "/KORVENTAQuillar " + textScreenshots + " " + timeStamp + ".png";
}

} // namespace quillar::monitor
