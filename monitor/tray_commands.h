// What the tray window does: the menu's commands (also those other programs send by number)
// and the instructions that arrive as signed records.
#pragma once

#include <functional>
#include <string>

#include "ui_texts.h"

namespace quillar::monitor {

// The command ids: the menu's, and those that only other programs send to the tray window.
namespace commandId {
inline constexpr int monitorFinal = 40002; // ends the monitor, as quit does
inline constexpr int quit = 40003;
inline constexpr int stop = 61001;
inline constexpr int start = 61002;
inline constexpr int restart = 61003;
inline constexpr int about = 61004;
inline constexpr int debugOn = 61005;
inline constexpr int debugOff = 61006;
inline constexpr int tradChinese = 61007;
inline constexpr int english = 61008;
inline constexpr int simpChinese = 61010;
inline constexpr int systemHint = 61011; // silent mode off and on
inline constexpr int screenshots = 61012;
inline constexpr int japanese = 61013;
inline constexpr int debugOnMenu = 61014;
inline constexpr int debugOffMenu = 61015;
inline constexpr int checkForUpdates = 61017;
inline constexpr int autoCheckUpdate = 61018;
inline constexpr int secureConnectionInfo = 61203;
} // namespace commandId

struct Monitor;
class Tray;
class AboutBox;

class TrayCommands {
  public:
    // monitorFinal ends the program (quit).
    TrayCommands(Monitor& monitor, Tray& tray, AboutBox& about, std::function<void()> monitorFinal);

    // A command id (menu or WM_COMMAND); on the UI thread. Unknown ids do nothing.
    void run(int id);
    // A copy-data block holding a record; on the tray window's thread.
    void handleRecord(const std::string& block);

  private:
    void checkForUpdates();
    void launchSecureConnectionInfo();
    void switchLanguage(int code, std::string UiTexts::*label);

    Monitor& monitor_;
    Tray& tray_;
    AboutBox& about_;
    std::function<void()> monitorFinal_;
};

} // namespace quillar::monitor
