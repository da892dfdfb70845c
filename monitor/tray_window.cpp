// Messages to the tray window: records on this thread (the orders are safe on any thread), the
// menu's commands and the icon's clicks on the UI thread.
#include "tray_window.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "about_box.h"
#include "ipc/channel.h"
#include "log/log.h"
#include "platform/ipc/message_window.h"
#include "program/program_names.h"
#include "tray.h"
#include "tray_commands.h"

namespace quillar::monitor {

namespace {

constexpr std::uint32_t windowDestroy = 0x0002;
constexpr std::uint32_t windowClose = 0x0010;
constexpr int pumpStepMs = 250;

// Posts the work to the thread of qApp and returns before it has run. Because it runs later, it
// must capture values such as id by copy, and the TrayWindow it points to must still exist by
// then.
template <typename Work> void onUiThread(Work work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

} // namespace

TrayWindow::TrayWindow(TrayCommands& commands, Tray& tray, AboutBox& about,
                       std::function<void()> monitorFinal)
    : commands_(commands), tray_(tray), about_(about), monitorFinal_(std::move(monitorFinal)) {}

TrayWindow::~TrayWindow() {
    stop();
}

bool TrayWindow::start() {
    window_ = platform::createMessageWindow(
        monitorChannel, [this](const platform::WindowMessage& message) { handle(message); },
        [](std::optional<std::uint32_t> userId) { logRefusedSender(userId); });
    if (!window_)
        return false;
    // The stop signal is looked at between two pump calls, so setting it ends the thread once the
    // current call has returned.
    pump_ = std::thread([this] {
        while (!programStop().isSet() && window_->pump(pumpStepMs)) {
        }
    });
    return true;
}

void TrayWindow::stop() {
    // A thread that never started is not joinable, so stop() can follow a failed start() or an
    // earlier stop(). The join comes before the reset because the thread still uses window_.
    if (pump_.joinable())
        pump_.join();
    window_.reset();
}

void TrayWindow::handle(const platform::WindowMessage& message) {
    switch (message.message) {
    case platform::wmCopyData:
        commands_.handleRecord(message.data);
        break;
    case platform::wmCommand: {
        // WM_COMMAND keeps the id in the low 16 bits of wParam: 0x1EE49 gives 0xEE49, which is
        // 61001, the stop command.
        const int id = static_cast<int>(message.wParam & 0xFFFF);
        onUiThread([this, id] { commands_.run(id); });
        break;
    }
    case iconNotification:
        if (message.lParam == doubleClick)
            onUiThread([this] { about_.show(); });
        else if (message.lParam == rightButtonDown)
            tray_.popUpMenu();
        break;
    case windowDestroy:
    case windowClose:
        monitorFinal_();
        break;
    default:
        break;
    }
}

} // namespace quillar::monitor
