// The command table and the instruction table of the tray window.
#include "tray_commands.h"

#include <cerrno>
#include <string>

#include "about_box.h"
#include "ipc/channel.h"
#include "ipc/message.h"
#include "log/log.h"
#include "monitor.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "program/log_setup.h"
#include "settings.h"
#include "tray.h"

namespace quillar::monitor {

namespace {

// Shown whatever the silent mode says: "the certificate was updated", "the certificate is
// already the newest".
constexpr const char* certificateUpdated = "憑證已更新";
constexpr const char* certificateNewest = "憑證已是最新版本";

} // namespace

// The monitor, tray and About box are held by reference and must outlive this object.
TrayCommands::TrayCommands(Monitor& monitor, Tray& tray, AboutBox& about,
                           std::function<void()> monitorFinal)
    : monitor_(monitor), tray_(tray), about_(about), monitorFinal_(std::move(monitorFinal)) {}

// label is a pointer to member that picks one language's name out of a UiTexts. The language is
// switched before the menu is refilled, so that the refill reads the new texts.
void TrayCommands::switchLanguage(int code, std::string UiTexts::*label) {
    tray_.showBalloon(monitor_.language.switchLanguage(code, label, monitor_.languageFile));
    tray_.refreshMenu();
}

void TrayCommands::run(int id) {
    // Flips one setting, writes the whole settings file and refills the menu so the check marks
    // follow. For systemHint with silentmode false: it becomes true, "silentmode=true" is saved,
    // and the hint entry loses its check mark.
    const auto toggle = [this](std::atomic<bool>& setting) {
        setting = !setting;
        saveSettings(monitor_.settings, monitor_.settingsFile);
        tray_.refreshMenu();
    };
    switch (id) {
    case commandId::monitorFinal:
    // Both ids end the monitor through the same callback that handleRecord() uses for
    // instructionSuicide.
    case commandId::quit:
        logNormal("", "Click MonitorFinal");
        monitorFinal_();
        break;
    case commandId::stop:
        logNormal("", "Click Quillar Stop");
        monitor_.keeper->stopService();
        break;
    case commandId::start:
        logNormal("", "Click Quillar Start");
        monitor_.keeper->keepService();
        break;
    case commandId::restart:
        logNormal("", "Click Quillar Restart");
        monitor_.keeper->restartService();
        break;
    case commandId::about:
        logNormal("", "Click ShowMonitorAbout");
        about_.show();
        break;
    case commandId::debugOn:
    case commandId::debugOnMenu:
        logNormal("", "Click startDebugMode");
        monitor_.debug->start();
        // fillMenu() asks the debug object whether it is on before it adds the screenshot and
        // debug-off entries, so the refill has to come after the change.
        tray_.refreshMenu();
        break;
    case commandId::debugOff:
    case commandId::debugOffMenu:
        logNormal("", "Click stopDebugMode");
        monitor_.debug->stop();
        tray_.refreshMenu();
        break;
    case commandId::tradChinese:
        switchLanguage(tradChinese, &UiTexts::textTradChinese);
        break;
    case commandId::english:
        switchLanguage(english, &UiTexts::textEnglish);
        break;
    case commandId::simpChinese:
        switchLanguage(simpChinese, &UiTexts::textSimpChinese);
        break;
    case commandId::japanese:
        switchLanguage(japanese, &UiTexts::textJapanese);
        break;
    case commandId::systemHint:
        toggle(monitor_.settings.silentmode);
        break;
    case commandId::screenshots:
        logNormal("", "Click ScreenCutter");
        toggle(monitor_.settings.isScreenShot);
        break;
    case commandId::checkForUpdates:
        checkForUpdates();
        break;
    case commandId::autoCheckUpdate:
        toggle(monitor_.settings.autocheckupdate);
        break;
    case commandId::secureConnectionInfo:
        launchSecureConnectionInfo();
        break;
    // An unknown id is ignored without a log line.
    default:
        break;
    }
}

// The upgrader is an outside program beside the monitor; it checks on its own.
void TrayCommands::checkForUpdates() {
    const std::string path = platform::executePath() + "/" + upgraderProgram;
    logNormal("Check Quillar: ", path.c_str());
    // Cleared first, so that an error number left by some earlier call is not logged as the reason
    // for this start's failure.
    errno = 0;
    const int started = platform::startHidden({path, "-checkupdate"}, false);
    // A result of 0 logs 0 whatever errno holds; with another result errno is logged, so no call
    // that could change it may come between the start and this line.
    logNormal("ShellExecute error:", std::to_string(started == 0 ? 0 : errno).c_str());
    programStop().waitFor(std::chrono::milliseconds(1000));
}

void TrayCommands::launchSecureConnectionInfo() {
    const std::string path = monitor_.copyPath + "/" + secureConnectionTool;
    logNormal("", "setting SecureConnectionInfo");
    logNormal("filepath: ", path.c_str());
    // The result is not used: after a failed start the log still shows only the path that was
    // tried.
    platform::startHidden({path}, false);
}

// Turns one received block into text, then a record, then an action. Service instructions go to
// the same keeper calls as the menu commands, so both routes behave alike.
void TrayCommands::handleRecord(const std::string& block) {
    const MessagePtr record = parseMessage(copyDataText(block).c_str());
    // This test must stay ahead of the rest: the record is dereferenced below without a null check
    // of its own.
    if (!verifyMessage(record.get())) {
        logWarning("", "Verify QuillarMessage fail");
        return;
    }
    // A record without an instruction is treated as an empty one, so the comparisons need no
    // separate case for it.
    const std::string instruction = record->instruction.value_or("");
    logNormal("Receive COPYDATA message: ", instruction.c_str());
    // Two instructions share this action, and it is the one the menu's Start runs.
    if (instruction == instructionMonitorStart || instruction == instructionStart) {
        monitor_.keeper->keepService();
    } else if (instruction == instructionStop) {
        monitor_.keeper->stopService();
    } else if (instruction == instructionRestart) {
        monitor_.keeper->restartService();
    } else if (instruction == instructionSuicide) {
        monitorFinal_();
    } else if (instruction == "QuillarInstruction_ShowCertUpdatedMsg") {
        tray_.showBalloon(certificateUpdated);
    } else if (instruction == "QuillarInstruction_ShowCertNewestMsg") {
        tray_.showBalloon(certificateNewest);
    } else {
        // An unmatched instruction changes nothing; it is logged with the record's message, or an
        // empty text if it has none.
        logNormal("Receive unknow instruction: ", instruction.c_str());
        logNormal("Receive unknow message: ", record->message.value_or("").c_str());
    }
}

} // namespace quillar::monitor
