// Start-up order: log, single instance, environment, language, copy path, settings, debug
// event, log ini, threads, channel hooks, certificate dates, tray window; then the event loop
// and a shutdown that ends the service it started and never waits for ever. The keeper's
// thread puts the certificates and the root's trust in order before its first start of the
// service.
#include "monitor_app.h"

#include <QApplication>
#include <QMetaObject>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "about_box.h"
#include "base/product.h"
#include "base/service_ports.h"
#include "first_start.h"
#include "ipc/channel.h"
#include "log/log.h"
#include "monitor.h"
#include "platform/files/folders.h"
#include "platform/ipc/message_window.h"
#include "platform/net/net_ports.h"
#include "platform/process/process.h"
#include "program/kill_process.h"
#include "program/log_setup.h"
#include "program/os_identity.h"
#include "program/program_names.h"
#include "screenshot.h"
#include "toolbox/files.h"
#include "toolbox/mutex.h"
#include "toolbox/random.h"
#include "tray.h"
#include "tray_commands.h"
#include "tray_window.h"

namespace quillar::monitor {

namespace {

constexpr int singleInstanceWaitMs = 2000;
constexpr std::uint32_t flag64Bit = 0x200000;

// The monitor the channel's hooks act on (plain functions, so they reach it through here).
Monitor* current = nullptr;
Tray* currentTray = nullptr;

void monitorFinal() {
    current->keeper->stopService();
    if (currentTray != nullptr)
        currentTray->remove();
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void keepOrder() {
    current->keeper->keepService();
}
void stopOrder() {
    current->keeper->stopService();
}
void restartOrder() {
    current->keeper->restartService();
}

// What the user is told when the service refused to start (it ended with a positive code, and
// the keeper does not start it again): another user's service holding every port is the one
// cause the monitor can see for itself; the service's log says the rest.
std::string serviceRefusalNotice(int code) {
    const PortList ports = parsePortList();
    bool allTaken = true;
    for (const std::uint16_t port : ports)
        allTaken = allTaken && platform::isLoopbackPortHeldByAnotherUser(port, false);
    std::string notice;
    if (allTaken) {
        notice = std::string(productName) + " could not start its service: the ports " +
                 std::to_string(ports[0]) + ", " + std::to_string(ports[1]) + " and " +
                 std::to_string(ports[2]) +
                 " are in use by another user's session on this computer, so pages cannot "
                 "reach it in yours.";
    } else {
        notice = std::string(productName) + "'s service stopped at its start (exit code " +
                 std::to_string(code) + "), so pages cannot reach it.";
    }
    logError("Service refused to start: ", notice.c_str());
    return notice + " The log has the details.";
}

// The service as the keeper's child: its number on the command line, its end awaited; when the
// monitor stops meanwhile, the service is asked to end and then ended.
int runService(int attempt) {
    auto child = platform::spawnHidden({serviceProgram, std::to_string(attempt)});
    if (!child) {
        logError("Start Quillar main program failed: ",
                 (platform::executePath() + "/" + serviceProgram).c_str());
        return platform::startFailed;
    }
    for (;;) {
        if (const std::optional<int> code = child->waitFor(1000)) {
            if (*code > 0 && !programStop().isSet() && currentTray != nullptr)
                currentTray->showBalloon(serviceRefusalNotice(*code));
            return *code;
        }
        if (programStop().isSet()) {
            killProcess(monitorChannel, serviceChannel);
            return child->wait();
        }
    }
}

void shutDownService() {
    killProcess(monitorChannel, serviceChannel);
}

void tellService(const char* instruction) {
    sendIPCMsgWin(monitorChannel, serviceChannel, instruction);
}

// Without a display the monitor still keeps the service running: Qt then draws nowhere, and the
// missing tray is reported as on any desktop without one.
void chooseDisplay() {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr) {
        logWarning("Display: ", "none, the monitor runs without its tray");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

void logEnvironment() {
    const std::uint32_t flags = getOsFlags();
    if (flags == 0)
        return;
    const std::string text = getOsName(flags) + ((flags & flag64Bit) != 0 ? " 64 bit" : " 32 bit");
    logNormal("Environment: ", text.c_str());
}

// Empty without a data folder: nothing is then read or written in its place.
std::string joined(const std::string& folder, const char* name) {
    if (folder.empty())
        return {};
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

} // namespace

int runMonitor(int argc, char** argv) {
    Monitor monitor;
    current = &monitor;
    monitor.runId = makeRunId();
    monitor.logPrefix = "QuillarMonitor-" + monitor.runId;
    setLog(monitor.logPrefix.c_str());

    MutexHandle single = lockNamedMutex(monitorChannel, singleInstanceWaitMs);
    if (!single) {
        logError("Lock KORVENTAQuillarMonitor.exe", " failed");
        return 0;
    }

    // Declared first so that it outlives everything that draws or queues work on its thread.
    std::unique_ptr<QApplication> application;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<AboutBox> about;
    std::unique_ptr<TrayCommands> commands;
    std::unique_ptr<Screenshots> screenshots;
    std::thread keeperThread;
    try {
        logEnvironment();
        monitor.copyPath = getCopyPath(productName);
        monitor.languageFile = joined(monitor.copyPath, languageFileName);
        logSystemLanguage();
        monitor.language.readCurrentLanguage(monitor.languageFile);
        monitor.language.loadUiTexts();

        monitor.settingsFile = joined(monitor.copyPath, settingsFileName);
        loadSettings(monitor.settings, monitor.settingsFile);

        if (!openDebugEvent(true))
            logError("Monitor debugStatusUpdateEvent init failed. ",
                     std::to_string(debugEventError()).c_str());

        monitor.desktopFolder = platform::desktopPath();
        monitor.logIniPath = getUserTempPath() + productName + ".ini";
        const std::string logFolder =
            (monitor.desktopFolder.empty() ? platform::privateStatePath() : monitor.desktopFolder) +
            "/QuillarLog";
        monitor.debug = std::make_unique<DebugMode>(
            monitor.logIniPath, logIniText(monitor.desktopFolder, platform::privateStatePath()),
            logFolder, monitor.logPrefix,
            DebugModeHooks{
                .closeAboutBox = [&about] { about->close(); },
                .showBalloon = [&tray](const std::string& text) { tray->showBalloon(text); },
                .balloonText =
                    [&monitor](bool on) {
                        const auto texts = monitor.language.texts();
                        return on ? texts->textDebugOn : texts->textDebugOff;
                    },
            });

        chooseDisplay();
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setApplicationName("KORVENTAQuillarMonitor");

        about = std::make_unique<AboutBox>(
            monitor, [&monitor] { monitor.debug->toggle(); });
        tray = std::make_unique<Tray>(
            monitor, [&commands](int id) { commands->run(id); }, [&about] { about->show(); });
        currentTray = tray.get();
        commands = std::make_unique<TrayCommands>(monitor, *tray, *about, monitorFinal);

        monitor.keeper = std::make_unique<Keeper>(KeeperHooks{
            .runService = runService,
            .shutDownService = shutDownService,
            .tellService = tellService,
            .showServiceStarted = [&tray] { tray->showServiceStarted(); },
            .showServiceStopped = [&tray] { tray->showServiceStopped(); },
            .sweepTrayIcons = [&tray] { tray->sweepTrayIcons(); },
            .startChannel =
                [&monitor] {
                    sessionDisconnectedFlag = &monitor.keeper->keeperPaused;
                    startIPC(monitorOrdersChannel);
                },
            .stopChannel = [] { stopIPC(); },
            .wait =
                [](std::chrono::milliseconds duration) { return !programStop().waitFor(duration); },
            .stopping = [] { return programStop().isSet(); },
            .prepare =
                [&monitor, &tray] {
                    const std::string notice = prepareInstallation({
                        .copyPath = monitor.copyPath,
                        .worker = platform::executePath() + "/" + workerProgram,
                        .stopping = [] { return programStop().isSet(); },
                    });
                    // Shown whatever silent mode says: it is no start or stop notice.
                    if (!notice.empty())
                        tray->showBalloon(notice);
                },
        });

        screenshots = std::make_unique<Screenshots>(monitor, *tray);
        screenshots->start();
        keeperThread = std::thread([&monitor] { monitor.keeper->run(); });

        startFunction = keepOrder;
        stopFunction = stopOrder;
        restartFunction = restartOrder;
        finalFunction = monitorFinal;

        // The upgrader (an outside program) refreshes certdate.txt when it is installed.
        platform::startHidden({upgraderProgram, "-updatecertdate"}, false);

        if (platform::findMessageWindow(monitorChannel)) {
            // Another monitor's window answers: it shows its About box instead.
            platform::postWindowMessage(
                monitorChannel, {TrayWindow::iconNotification, 0, TrayWindow::doubleClick, {}});
        } else {
            TrayWindow window(*commands, *tray, *about, monitorFinal);
            if (window.start()) {
                tray->start();
                QApplication::exec();
            }
            programStop().set();
            window.stop();
        }
    } catch (const std::exception& error) {
        logError("exception occurred: ", error.what());
    }

    // Shutdown: the stop signal ends every wait; the keeper ends the service it runs.
    programStop().set();
    if (screenshots)
        screenshots->join();
    if (keeperThread.joinable())
        keeperThread.join();
    finalFunction = nullptr;
    currentTray = nullptr;
    releaseNamedMutex(std::move(single));
    logNormal("KORVENTAQuillarMonitor.exe", " terminated.");
    current = nullptr;
    return 0;
}

} // namespace quillar::monitor
