// Notifications through org.freedesktop.Notifications, as every desktop's notification daemon
// offers them.
#include "notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "log/log.h"

namespace quillar::monitor {

namespace {

constexpr const char* notificationService = "org.freedesktop.Notifications";

} // namespace

bool Notifier::serviceAvailable() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(notificationService).value();
}

void Notifier::show(const QString& text, QSystemTrayIcon* trayIcon) {
    if (serviceAvailable()) {
        QDBusMessage notify = QDBusMessage::createMethodCall(
            notificationService, "/org/freedesktop/Notifications", notificationService, "Notify");
        notify << QString("KORVENTAQuillar") << 0u << QString("security-high")
               << QString("KORVENTAQuillar") << text << QStringList() << QVariantMap() << -1;
        // Sent without waiting for the daemon: a slow daemon must never hold the tray up.
        if (QDBusConnection::sessionBus().send(notify))
            return;
    }
    if (trayIcon != nullptr && trayIcon->isVisible()) {
        trayIcon->showMessage("KORVENTAQuillar", text, QSystemTrayIcon::NoIcon);
        return;
    }
    logNormal("Notice (no notification service): ", text.toStdString().c_str());
}

} // namespace quillar::monitor
