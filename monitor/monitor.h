// The monitor's process-wide state, shared by the UI thread, the keeper, the tray window's
// channel and the screenshot thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "debug_mode.h"
#include "keeper.h"
#include "settings.h"
#include "ui_texts.h"

namespace quillar::monitor {

// The monitor's own version, shown in the About box in debug mode.
inline constexpr const char* monitorVersion = "3.0.20.0309";
// The publisher named in the About box.
inline constexpr const char* publisherName = "KORVENTA";
inline constexpr const char* buildYear = "2025";
// Outside programs the monitor starts beside itself or below the copy path.
inline constexpr const char* upgraderProgram = "KORVENTAQuillarUpgrader";
inline constexpr const char* secureConnectionTool =
    "SetSecureConnectionInfo/SetSecureConnectionInfo";
// The monitor's own channel (start, stop, restart and final orders).
inline constexpr const char* monitorOrdersChannel = "KORVENTAMonitor";

struct Monitor {
    std::string runId;
    std::string logPrefix;
    std::string copyPath;
    std::string settingsFile;
    std::string languageFile;
    std::string logIniPath;
    std::string desktopFolder;

    UiLanguage language;
    MonitorSettings settings;
    std::unique_ptr<DebugMode> debug;
    std::unique_ptr<Keeper> keeper;
    // True while no About box is open.
    std::atomic<bool> aboutClosed{true};
};

} // namespace quillar::monitor
