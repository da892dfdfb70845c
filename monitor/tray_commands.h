// What the tray window does: the menu's commands (also those other programs send by number)
// and the instructions that arrive as signed records.
#pragma once

#include <functional>
#include <string>

#include "ui_texts.h"

namespace quillar::monitor {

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
