// Desktop notifications (the balloons): the session's notification service, else the tray
// icon's own message, else a log line.
#pragma once

#include <QString>

class QSystemTrayIcon;

namespace quillar::monitor {

class Notifier {
  public:
    // Shows the text; trayIcon may be null (no tray). Call on the UI thread.
    void show(const QString& text, QSystemTrayIcon* trayIcon);
    // Whether the session has a notification service.
    static bool serviceAvailable();
};

} // namespace quillar::monitor
