// The print-screen key read from the X display, the picture taken with Qt (X11), or through
// the desktop portal where the session is Wayland.
#include "screenshot.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <chrono>

#include "debug_mode.h"
#include "ipc/channel.h"
#include "log/log.h"
#include "monitor.h"
#include "platform/desktop/key_state.h"
#include "toolbox/random.h"
#include "toolbox/text.h"
#include "tray.h"

namespace quillar::monitor {

namespace {

// A worker thread polls the key state of the X display and turns each new press into a PNG file
// and a tray balloon. The picture itself is taken on the UI thread while the worker waits for it,
// so takeScreenshot() must not be called from the UI thread, where that wait would never end. For
// the same reason join() keeps handling events until the worker reports its end. The program's
// stop signal must be set before join(), since nothing else ends the loop.
constexpr int printKey = 0x2A;
constexpr int printScreenKey = 0x2C;
constexpr auto keyPoll = std::chrono::milliseconds(10);
constexpr auto settingPoll = std::chrono::milliseconds(250);
constexpr auto beforeBalloon = std::chrono::milliseconds(1214);

bool printKeyDown() {
    return platform::isKeyDown(printKey) || platform::isKeyDown(printScreenKey);
}

// Receives the portal's answer to one screenshot request.
class PortalAnswer : public QObject {
    Q_OBJECT

  public:
    QString uri;
    QEventLoop loop;

  public slots:
    void response(uint code, const QVariantMap& results) {
        // Code 0 is the portal's success; with another code uri stays empty, which
        // portalScreenshot() turns into a null image.
        if (code == 0)
            uri = results.value("uri").toString();
        loop.quit();
    }
};

// The desktop portal's Screenshot call (Wayland sessions): the picture the portal saved.
QImage portalScreenshot() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Screenshot", "Screenshot");
    call << QString() << QVariantMap{{"interactive", false}};
    // The reply carries only the path of a request object; the picture's address comes later, in
    // that object's Response signal.
    const QDBusReply<QDBusObjectPath> request = bus.call(call);
    if (!request.isValid()) {
        logWarning("Screenshot: ", "the desktop portal did not answer");
        return {};
    }
    PortalAnswer answer;
    bus.connect("org.freedesktop.portal.Desktop", request.value().path(),
                "org.freedesktop.portal.Request", "Response", &answer,
                SLOT(response(uint, QVariantMap)));
    // Ends the wait after ten seconds if no answer comes. The loop is the timer's context, so a
    // timer still pending when the loop is destroyed does nothing.
    QTimer::singleShot(10000, &answer.loop, &QEventLoop::quit);
    answer.loop.exec();
    return answer.uri.isEmpty() ? QImage() : QImage(QUrl(answer.uri).toLocalFile());
}

} // namespace

Screenshots::Screenshots(Monitor& monitor, Tray& tray) : monitor_(monitor), tray_(tray) {}

Screenshots::~Screenshots() {
    join();
}

void Screenshots::start() {
    if (platform::keyStateSource() == platform::KeyStateSource::noDisplay)
        logWarning("Screenshot: ", "no X display, so the print-screen key cannot be watched");
    thread_ = std::thread([this] {
        watchKeys();
        ended_ = true;
    });
}

void Screenshots::join() {
    // A thread that was not started, or was already joined, is no error, so the destructor may
    // follow an explicit join().
    if (!thread_.joinable())
        return;
    while (!ended_)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    thread_.join();
}

void Screenshots::watchKeys() {
    while (!programStop().isSet()) {
        // While screenshots are off, the setting is looked at four times a second only.
        if (!monitor_.settings.isScreenShot) {
            programStop().waitFor(settingPoll);
            continue;
        }
        std::this_thread::sleep_for(keyPoll);
        // Holding the key gives one picture; the next one needs a new press.
        for (bool taken = false; printKeyDown() && !programStop().isSet();) {
            if (!taken) {
                takeScreenshot();
                // A release and new press during takeScreenshot(), which includes the wait before
                // the balloon, still count as the same hold if the key is down when the loop looks
                // again.
                taken = true;
            } else {
                std::this_thread::sleep_for(keyPoll);
            }
        }
    }
}

QImage Screenshots::capture() {
    QImage image;
    // Blocking is what lets the lambda write to a local by reference: image cannot go out of scope
    // before the UI thread is done.
    QMetaObject::invokeMethod(
        qApp,
        [&image] {
            const QString platform = QGuiApplication::platformName();
            if (platform == "wayland")
                image = portalScreenshot();
            else if (QScreen* screen = QGuiApplication::primaryScreen())
                image = screen->grabWindow(0).toImage();
        },
        Qt::BlockingQueuedConnection);
    return image;
}

std::string Screenshots::takeScreenshot() {
    const auto texts = monitor_.language.texts();
    const std::string file =
        screenshotFileName(monitor_.desktopFolder, texts->textScreenshots, timeText());
    const QImage image = capture();
    if (image.isNull() || !image.save(QString::fromStdString(file), "PNG"))
        logWarning("Screenshot: could not save ", file.c_str());
    const std::string message =
        replaceAll(texts->textScreenshotDone.c_str(), "==FileName==", file.c_str()).value_or("");
    // This wait is on the worker thread, so the tray keeps responding.
    programStop().waitFor(beforeBalloon);
    tray_.showBalloon(message);
    return file;
}

} // namespace quillar::monitor

#include "screenshot.moc"
