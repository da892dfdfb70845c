// The tray icon in its three looks, its menu (built each time it opens, in the user's language)
// and the balloons. Every method may be called from any thread; the work runs on the UI thread.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "notifier.h"

class QSystemTrayIcon;

namespace quillar::monitor {

struct Monitor;

class Tray : public QObject {
    Q_OBJECT

  public:
    enum class Look { initial, started, stopped };

    // command runs a menu command id on the UI thread; about shows the About box (a double click
    // on the icon).
    Tray(Monitor& monitor, std::function<void(int)> command, std::function<void()> about);
    ~Tray() override;

    // Adds the icon when the desktop has a tray; without one, says so once (log line and
    // notification) and adds it as soon as a tray appears.
    void start();
    void showServiceStarted();
    void showServiceStopped();
    void showBalloon(const std::string& text);
    // After the session was away: the icon is checked and shown again if the tray lost it.
    void sweepTrayIcons();
    // Pops the menu up at the pointer (the tray window's right-click notification).
    void popUpMenu();
    // The icon leaves the tray (quit).
    void remove();
    // The menu, refilled for the current state (also what the tray host shows).
    void refreshMenu();

    static QIcon iconOf(Look look);

  private:
    void fillMenu();
    void setLook(Look look);
    void addIcon();
    void checkTrayHost();
    template <typename Work> void onUiThread(Work work);

    Monitor& monitor_;
    std::function<void(int)> command_;
    std::function<void()> about_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QMenu menu_;
    QMenu languageMenu_;
    Look look_ = Look::initial;
    Notifier notifier_;
    QTimer trayWatch_;
    bool removed_ = false;
};

} // namespace quillar::monitor
