// The tray icon with Qt: StatusNotifierItem over D-Bus where a tray host speaks it, an XEmbed
// icon where the tray is an X11 one; the menu goes with the icon either way.
#include "tray.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include "log/log.h"
#include "monitor.h"
#include "platform/desktop/tray_host.h"
#include "program/program_names.h"
#include "tray_commands.h"

namespace quillar::monitor {

namespace {

// Keeps one tray icon, its menu and its balloons in step with the service. The public calls that
// change them only queue their work, so the icon, the menu, the look and the removed flag are
// touched on the UI thread alone. A two-second timer looks for a tray host and adds the icon when
// there is one and no visible icon. Menu entries pass their id to the command callback. Once
// remove() has run, no later check brings the icon back.
constexpr int trayWatchMs = 2000;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// A tray host on the session bus: a StatusNotifierWatcher with a host registered.
bool notifierHostPresent() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    constexpr const char* watcher = "org.kde.StatusNotifierWatcher";
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(watcher).value())
        return false;
    // A plain call: an interface object would read the watcher's introspection data each time
    // and keep what it built from it for the rest of the program.
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString(watcher) << QString("IsStatusNotifierHostRegistered");
    // The wait is capped at 1000 ms because this runs on the UI thread, again at each timer tick.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    // Properties.Get wraps its value in a D-Bus variant, so it is unwrapped to a QVariant before
    // the bool is read. An error, a timeout or an empty reply counts as no host.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toBool();
}

// Qt decides once, at its first look, which kind of tray it talks to; so it looks only when a
// tray host of either kind is there, and a monitor started before the desktop's panel still
// finds the panel's tray.
bool trayHostPresent() {
    return notifierHostPresent() || platform::xembedTrayPresent();
}

} // namespace

Tray::Tray(Monitor& monitor, std::function<void(int)> command, std::function<void()> about)
    : monitor_(monitor), command_(std::move(command)), about_(std::move(about)) {
    connect(&menu_, &QMenu::aboutToShow, this, [this] { fillMenu(); });
    trayWatch_.setInterval(trayWatchMs);
    connect(&trayWatch_, &QTimer::timeout, this, [this] { checkTrayHost(); });
}

// Defined here because the header only forward-declares QSystemTrayIcon, and the unique_ptr needs
// the full type to delete it.
Tray::~Tray() = default;

QIcon Tray::iconOf(Look look) {
    const char* name = look == Look::started   ? "started"
                       : look == Look::stopped ? "stopped"
                                               : "initial";
    QIcon icon;
    // Each size is a file of its own: Look::stopped at 22 gives ":/icons/stopped/22.png".
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addFile(QString(":/icons/%1/%2.png").arg(name).arg(size), QSize(size, size));
    return icon;
}

template <typename Work> void Tray::onUiThread(Work work) {
    // Queued even when the caller is already on the UI thread, so the call returns before the work
    // is done. Work must therefore capture its data by value. Calls from one thread run in their
    // order, and work still pending when the Tray is destroyed is dropped.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void Tray::start() {
    onUiThread([this] {
        fillMenu();
        // trayHostPresent() must stay on the left: isSystemTrayAvailable() is a look by Qt, and
        // must not happen before a host exists.
        if (trayHostPresent() && QSystemTrayIcon::isSystemTrayAvailable()) {
            addIcon();
        } else {
            const std::string notice =
                "This desktop has no tray, so the KORVENTAQuillar icon cannot be shown. The "
                "service is kept running all the same; stop, start or restart it with "
                "KORVENTAQuillarWorker -stop, -start or -restart.";
            logWarning("Tray: ", notice.c_str());
            notifier_.show(qt(notice), nullptr);
        }
        // Runs in both cases: with an icon, it covers a tray that restarts later.
        trayWatch_.start();
    });
}

void Tray::addIcon() {
    if (removed_)
        return;
    // A previous icon is destroyed by this assignment. look_ holds the current state, so an icon
    // added late does not start with the initial look.
    icon_ = std::make_unique<QSystemTrayIcon>(iconOf(look_));
    icon_->setToolTip("KORVENTAQuillar");
    // The icon does not own the menu, so the same menu_ serves each replacement icon.
    icon_->setContextMenu(&menu_);
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
                    about_();
            });
    icon_->show();
    logNormal("Tray: ", "icon added");
}

// A tray host that appears later (or comes back after it restarted) gets the icon.
void Tray::checkTrayHost() {
    if (removed_ || !trayHostPresent() || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!icon_ || !icon_->isVisible())
        addIcon();
}

void Tray::sweepTrayIcons() {
    onUiThread([this] { checkTrayHost(); });
}

void Tray::setLook(Look look) {
    // Stored even without an icon, for addIcon() to use later.
    look_ = look;
    if (icon_)
        icon_->setIcon(iconOf(look));
}

void Tray::fillMenu() {
    const auto texts = monitor_.language.texts();
    // checked has three meanings: -1 is a plain entry, 0 an unchecked box and 1 a checked one. A
    // comparison such as language == english supplies the 0 or 1.
    const auto add = [this](QMenu& menu, const std::string& text, int id, int checked = -1) {
        QAction* action = menu.addAction(qt(text));
        if (checked >= 0) {
            action->setCheckable(true);
            action->setChecked(checked != 0);
        }
        connect(action, &QAction::triggered, this, [this, id] { command_(id); });
    };
    menu_.clear();
    // Cleared on its own, since clearing menu_ only takes the submenu's entry out; without this
    // the languages would be listed again at each refill.
    languageMenu_.clear();
    // Without a keeper the service counts as not running, and the menu offers Start.
    if (monitor_.keeper && monitor_.keeper->serviceRunning) {
        add(menu_, texts->textStop, commandId::stop);
        add(menu_, texts->textRestart, commandId::restart);
    } else {
        add(menu_, texts->textStart, commandId::start);
    }
    const int language = monitor_.language.code();
    languageMenu_.setTitle(qt(texts->textLanguage));
    add(languageMenu_, texts->textTradChinese, commandId::tradChinese, language == tradChinese);
    add(languageMenu_, texts->textEnglish, commandId::english, language == english);
    add(languageMenu_, texts->textJapanese, commandId::japanese, language == japanese);
    add(languageMenu_, texts->textSimpChinese, commandId::simpChinese, language == simpChinese);
    menu_.addMenu(&languageMenu_);
    // The box shows the opposite of the setting: silentmode true leaves it unchecked.
    add(menu_, texts->textSystemHint, commandId::systemHint, !monitor_.settings.silentmode);
    add(menu_, texts->textAbout, commandId::about);
    if (monitor_.debug && monitor_.debug->isOn()) {
        menu_.addSeparator();
        add(menu_, texts->textScreenshots, commandId::screenshots,
            monitor_.settings.isScreenShot.load());
        add(menu_, texts->textDebugOff, commandId::debugOffMenu);
    }
    menu_.addSeparator();
    add(menu_, texts->textQuit, commandId::quit);
}

void Tray::refreshMenu() {
    onUiThread([this] { fillMenu(); });
}

void Tray::showServiceStarted() {
    std::string text;
    if (!monitor_.settings.silentmode) {
        const auto texts = monitor_.language.texts();
        // Reads and clears the flag in one step. In a restart, showServiceStopped() finds it set
        // and stays quiet, then this call announces "restarted" and clears it; the next plain
        // start says "turned on".
        text = "KORVENTAQuillar " + (monitor_.keeper->restartPending.exchange(false)
                                         ? texts->textAlreadyRestarted
                                         : texts->textTurnedOn);
    }
    onUiThread([this, text] {
        setLook(Look::started);
        fillMenu();
        // An empty text means no balloon; the look and the menu have changed all the same.
        if (!text.empty())
            notifier_.show(qt(text), icon_.get());
    });
}

void Tray::showServiceStopped() {
    std::string text;
    if (!monitor_.settings.silentmode && !monitor_.keeper->restartPending)
        text = "KORVENTAQuillar " + monitor_.language.texts()->textTurnedOff;
    onUiThread([this, text] {
        setLook(Look::stopped);
        fillMenu();
        if (!text.empty())
            notifier_.show(qt(text), icon_.get());
    });
}

void Tray::showBalloon(const std::string& text) {
    // icon_ is read when the work runs, not when it is queued, and may be null by then, which the
    // notifier accepts.
    onUiThread([this, text] { notifier_.show(qt(text), icon_.get()); });
}

void Tray::popUpMenu() {
    onUiThread([this] { menu_.popup(QCursor::pos()); });
}

void Tray::remove() {
    onUiThread([this] {
        // Set before the icon goes, so that a checkTrayHost() or addIcon() still in the queue does
        // nothing.
        removed_ = true;
        trayWatch_.stop();
        if (icon_)
            icon_->hide();
        icon_.reset();
    });
}

} // namespace quillar::monitor
