// The About box as a message box whose key events feed the key sequences: only keys typed into
// this box are seen, never the keyboard of other programs.
#include "about_box.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>

#include "about_text.h"
#include "monitor.h"
#include "tray.h"
#include "version.h"

namespace quillar::monitor {

namespace {

// Shows the modal About box and lets key sequences typed into it toggle debug mode. The box text
// is filled from the monitor's language, certificate and component data, then an event filter on
// the box and its children translates Qt keys into virtual-key codes for the sequence matcher. An
// atomic flag in the monitor admits one box at a time. Closing from elsewhere goes through the
// application's event queue, so the pointer to the open box is used on that thread.
constexpr const char* aboutCaption = "KORVENTAQuillar Monitor";

// Feeds each first press of a key in the box to the sequences.
class KeyWatch : public QObject {
  public:
    // Keeps only a reference to the sequences, which must outlive the watch.
    KeyWatch(KeySequences& sequences, std::function<void()> matched)
        : sequences_(sequences), matched_(std::move(matched)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const int code = virtualKeyOf(key->key(), (key->modifiers() & Qt::KeypadModifier) != 0);
            // The order matters: repeats of a held key and keys without a code are dropped before
            // keyPressed, so they never reach the sequences.
            if (!key->isAutoRepeat() && code != 0 && sequences_.keyPressed(code)) {
                matched_();
                // Swallows the key that completes a sequence, so the box does not also act on it.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    KeySequences& sequences_;
    std::function<void()> matched_;
};

} // namespace

// Maps a Qt key to the Windows virtual-key code, or 0 if it has none here. Keypad digits must be
// tested first, because Qt gives them the same key numbers as the main row: 5 is 0x65 on the
// keypad and 0x35 otherwise.
int virtualKeyOf(int qtKey, bool keypad) {
    if (keypad && qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return 0x60 + (qtKey - Qt::Key_0);
    if ((qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) || (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9))
        return qtKey; // the same numbers
    // Both ranges are contiguous, so the offset carries over: F5 gives 0x70 + 4 = 0x74.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return 0x70 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Backspace:
        return 0x08;
    case Qt::Key_Tab:
        return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 0x0D;
    case Qt::Key_Shift:
        return 0x10;
    case Qt::Key_Control:
        return 0x11;
    case Qt::Key_Alt:
        return 0x12;
    case Qt::Key_Pause:
        return 0x13;
    case Qt::Key_CapsLock:
        return 0x14;
    case Qt::Key_Escape:
        return 0x1B;
    case Qt::Key_Space:
        return 0x20;
    case Qt::Key_PageUp:
        return 0x21;
    case Qt::Key_PageDown:
        return 0x22;
    case Qt::Key_End:
        return 0x23;
    case Qt::Key_Home:
        return 0x24;
    case Qt::Key_Left:
        return 0x25;
    case Qt::Key_Up:
        return 0x26;
    case Qt::Key_Right:
        return 0x27;
    case Qt::Key_Down:
        return 0x28;
    case Qt::Key_Print:
        return 0x2C;
    case Qt::Key_Insert:
        return 0x2D;
    case Qt::Key_Delete:
        return 0x2E;
    case Qt::Key_Asterisk:
        return keypad ? 0x6A : 0;
    case Qt::Key_Plus:
        return keypad ? 0x6B : 0xBB;
    case Qt::Key_Minus:
        return keypad ? 0x6D : 0xBD;
    case Qt::Key_Period:
        return keypad ? 0x6E : 0xBE;
    case Qt::Key_Slash:
        return keypad ? 0x6F : 0xBF;
    case Qt::Key_Comma:
        return 0xBC;
    default:
        return 0;
    }
}

AboutBox::AboutBox(Monitor& monitor, std::function<void()> toggleDebugMode)
    : monitor_(monitor), toggleDebugMode_(std::move(toggleDebugMode)) {}

AboutBox::~AboutBox() = default;

// Debug mode selects both the text template and the form of the certificate dates.
std::string AboutBox::text() const {
    const auto texts = monitor_.language.texts();
    const bool debug = monitor_.debug && monitor_.debug->isOn();
    AboutValues values;
    values.serverVersion = service::serviceVersion;
    values.monitorVersion = monitorVersion;
    values.publisher = publisherName;
    values.thisYear = buildYear;
    // Without readable dates the two certificate fields keep their initial values and the box is
    // still shown.
    if (const auto dates = getCertDate(monitor_.copyPath)) {
        values.certNotBefore = formatCertDate(dates->notBefore, debug);
        values.certNotAfter = formatCertDate(dates->notAfter, debug);
    }
    values.componentList = buildComponentList(monitor_.copyPath, texts->textVersion);
    return fillAboutText(debug ? texts->textAboutDebug : texts->textAboutNormal, values);
}

void AboutBox::show() {
    // Tests and claims the flag in one atomic step, so of two calls at once only one opens a box.
    if (!monitor_.aboutClosed.exchange(false))
        return;
    // Must come before text(), which reads the loaded texts.
    monitor_.language.loadUiTexts();
    const QString body = QString::fromStdString(text());
    if (!sequences_)
        sequences_ = std::make_unique<KeySequences>(debugModeSequences());

    QMessageBox box;
    box.setWindowTitle(aboutCaption);
    box.setText(body);
    box.setIconPixmap(Tray::iconOf(Tray::Look::initial).pixmap(64, 64));
    box.setStandardButtons(QMessageBox::Ok);
    KeyWatch watch(*sequences_, [this] { toggleDebugMode_(); });
    box.installEventFilter(&watch);
    // A filter sees only events sent to the object it is installed on, and keys go to the focused
    // child, such as the OK button, before the box itself.
    for (QWidget* child : box.findChildren<QWidget*>())
        child->installEventFilter(&watch);
    // Set before exec, which blocks until the box closes but runs an event loop in which a request
    // queued by close() is still delivered.
    open_ = &box;
    box.exec();
    open_ = nullptr;
    monitor_.aboutClosed = true;
}

// May be called from another thread, since open_ is read only in the queued call. That call does
// nothing if the box has gone by then, but this object must still exist when it runs.
void AboutBox::close() {
    QMetaObject::invokeMethod(
        qApp,
        [this] {
            if (open_)
                open_->reject();
        },
        Qt::QueuedConnection);
}

} // namespace quillar::monitor
