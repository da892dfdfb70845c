// The real monitor on a desktop made for the test: its tray item and menu as a tray host reads
// them, the notifications, the service it keeps, debug mode, screenshots and the tray window.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "monitor_desktop.h"
#include "platform/process/process.h"
#include "program/program_names.h"

namespace quillar::testing {
namespace {

using MonitorOnADesktop = MonitorDesktop;

constexpr const char* service = "KORVENTAQuillar";

bool serviceRuns() {
    return platform::findProcessesByImage(service, false).size() == 1;
}

// The menu of a running service in Traditional Chinese (no language file yet), then English.
const std::vector<std::string> runningMenuChinese = {
    "停止",   "重新啟動", "語言",       "  繁體中文 [checked]",
    "  英文", "  日文",   "  簡體中文", "系統提示 [checked]",
    "關於",   "-",        "離開"};
const std::vector<std::string> runningMenuEnglish = {"Stop",
                                                     "Restart",
                                                     "Language",
                                                     "  TradChinese",
                                                     "  English [checked]",
                                                     "  Japanese",
                                                     "  SimpChinese",
                                                     "System hint [checked]",
                                                     "About",
                                                     "-",
                                                     "Quit"};

// Start-up to quit through the menu: the item registers, the menu follows the service and the
// language, Stop, Start and Restart act on the real service, and Quit ends both.
TEST_F(MonitorOnADesktop, TheMenuDrivesTheServiceAndSpeaksTheChosenLanguage) {
    startTrayHost();
    platform::ChildProcess& monitor = startMonitor();
    ASSERT_FALSE(trayItem().empty()) << log();
    ASSERT_TRUE(waitFor(serviceRuns)) << log();
    EXPECT_TRUE(menuShows(runningMenuChinese)) << ::testing::PrintToString(menu());
    EXPECT_TRUE(notified("KORVENTAQuillar 已啟動")) << notifications();

    click("英文");
    EXPECT_TRUE(notified("Switch to English")) << notifications();
    EXPECT_TRUE(menuShows(runningMenuEnglish)) << ::testing::PrintToString(menu());
    EXPECT_EQ(readText(data() / "CurrentLanguage.txt"), "English\n");

    const int firstService = running(service).front();
    click("Stop");
    EXPECT_TRUE(waitFor([] { return running(service).empty(); })) << log();
    EXPECT_TRUE(notified("KORVENTAQuillar turned off")) << notifications();
    EXPECT_TRUE(
        menuShows({"Start", "Language", "  TradChinese", "  English [checked]", "  Japanese",
                   "  SimpChinese", "System hint [checked]", "About", "-", "Quit"}))
        << ::testing::PrintToString(menu());

    click("Start");
    EXPECT_TRUE(waitFor(serviceRuns)) << log();
    EXPECT_NE(running(service).front(), firstService);
    EXPECT_TRUE(notified("KORVENTAQuillar turned on")) << notifications();

    // A restart: one notice, and no "turned off" in between.
    const int beforeRestart = running(service).front();
    const std::size_t offNotices = count(notifications(), "turned off");
    click("Restart");
    EXPECT_TRUE(notified("KORVENTAQuillar already restarted")) << notifications();
    EXPECT_TRUE(waitFor([&] { return serviceRuns() && running(service).front() != beforeRestart; }))
        << log();
    EXPECT_EQ(count(notifications(), "turned off"), offNotices) << notifications();

    click("Quit");
    EXPECT_EQ(monitor.waitFor(10000).value_or(-1), 0) << log();
    EXPECT_TRUE(running(service).empty());
    EXPECT_TRUE(logHas("KORVENTAQuillarMonitor.exe terminated."));
}

// The service it keeps is started with its number, restarted after a clean end with the next
// one, and stopped for good by an error; a crash after a new start is restarted after the wait.
TEST_F(MonitorOnADesktop, ExitCodesOfTheServiceSteerTheKeeper) {
    // A program in the service's place that ends with 0, then 1, then crashes, then runs.
    const std::filesystem::path script = programs() / service;
    std::filesystem::remove(script);
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$1\" >> \"$0.numbers\"\n"
                             "runs=$(wc -l < \"$0.numbers\")\n"
                             "case $runs in 1) exit 0;; 2) exit 1;; 3) kill -SEGV $$;; esac\n"
                             "exec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto numbers = [&] { return readText(programs() / "KORVENTAQuillar.numbers"); };

    startTrayHost();
    startMonitor();
    ASSERT_TRUE(logHas("[Error] Quillar error: 1")) << log();
    EXPECT_EQ(numbers(), "0\n1\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(numbers(), "0\n1\n") << "an error stops the keeping";

    click("啟動");
    ASSERT_TRUE(logHas("[Error] Quillar error: -11")) << log();
    EXPECT_TRUE(waitFor([&] { return numbers() == "0\n1\n0\n1\n"; })) << numbers();
    EXPECT_TRUE(waitFor([] { return platform::findProcessesByImage("sleep", false).size() == 1; }));
}

// A service program that cannot be started (not executable, or missing) is tried as a crash is:
// five starts with the growing waits between them, each logged, and then the keeping ends while
// the monitor stays.
TEST_F(MonitorOnADesktop, AServiceThatCannotStartIsTriedFiveTimesThenLeft) {
    const std::filesystem::path program = programs() / service;
    std::filesystem::permissions(program, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
    startTrayHost();
    platform::ChildProcess& monitor = startMonitor();
    const std::string failed = "Start Quillar main program failed: " + program.string();
    ASSERT_TRUE(logHas(failed)) << log();
    ASSERT_TRUE(logHas("Restart main program too many times, shutdown Keeper", 30000)) << log();
    EXPECT_EQ(count(log(), failed), 5u);
    EXPECT_FALSE(monitor.exitCodeIfEnded());
    EXPECT_EQ(
        platform::startHidden({(programs() / "KORVENTAQuillarWorker").string(), "-allstop"}, true),
        0);
    EXPECT_EQ(monitor.waitFor(10000).value_or(-1), 0);

    std::filesystem::remove(program);
    platform::ChildProcess& second = startMonitor();
    EXPECT_TRUE(waitFor([&] { return count(log(), failed) >= 6; })) << log();
    EXPECT_FALSE(second.exitCodeIfEnded());
}

// Debug mode from the tray window's commands: the ini file in the runtime folder and the log
// folder on the desktop, the menu's debug entries, and the running service's logging flipped
// by the pulse, then all of it taken back.
TEST_F(MonitorOnADesktop, DebugModeWritesTheIniAndFlipsTheServicesLogging) {
    startTrayHost();
    startMonitor();
    ASSERT_FALSE(trayItem().empty());
    ASSERT_TRUE(logHas("[KORVENTAQuillar][Normal] KORVENTAQuillar initialization: Success"))
        << log();
    const std::filesystem::path ini = run() / "KORVENTAQuillar.ini";

    ASSERT_TRUE(command(61005));
    EXPECT_TRUE(notified("開啟除錯模式")) << notifications();
    EXPECT_EQ(readText(ini), "[KORVENTAQuillar]\nLog File=" + (home() / "Desktop").string() +
                                 "/QuillarLog/KORVENTAQuillar.txt\nLog Level=5");
    EXPECT_TRUE(std::filesystem::is_directory(home() / "Desktop/QuillarLog"));
    // The service was logging (the ini beside it); the pulse flips it off.
    EXPECT_TRUE(logHas("[KORVENTAQuillar][Normal] Log state: Disable")) << log();
    EXPECT_TRUE(menuShows({"停止", "重新啟動", "語言", "  繁體中文 [checked]", "  英文", "  日文",
                           "  簡體中文", "系統提示 [checked]", "關於", "-", "螢幕截圖",
                           "關閉除錯模式", "-", "離開"}))
        << ::testing::PrintToString(menu());

    click("關閉除錯模式");
    EXPECT_TRUE(notified("關閉除錯模式")) << notifications();
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(ini); }));
    EXPECT_TRUE(menuShows(runningMenuChinese)) << ::testing::PrintToString(menu());
    EXPECT_EQ(count(log(), "[KORVENTAQuillar][Normal] Log state: Enable"), 2u) << log();
}

// With screenshots on, a press of the print-screen key saves the display as a PNG on the desktop
// and a notification names it.
TEST_F(MonitorOnADesktop, PrintScreenSavesTheDisplayAsPng) {
    if (!std::filesystem::exists("/usr/bin/xdotool"))
        GTEST_SKIP() << "xdotool is missing";
    startTrayHost();
    startMonitor();
    ASSERT_FALSE(trayItem().empty());
    ASSERT_TRUE(command(61008)); // English
    ASSERT_TRUE(command(61005)); // debug mode
    click("Screenshots");
    EXPECT_TRUE(menuShows({"Stop", "Restart", "Language", "  TradChinese", "  English [checked]",
                           "  Japanese", "  SimpChinese", "System hint [checked]", "About", "-",
                           "Screenshots [checked]", "Turn off debug mode", "-", "Quit"}))
        << ::testing::PrintToString(menu());
    EXPECT_NE(readText(data() / "KORVENTAQuillarConfig").find("isScreenShot=true\n"),
              std::string::npos);

    ASSERT_EQ(platform::runShell("/usr/bin/xdotool keydown Print && sleep 0.3 && "
                                 "/usr/bin/xdotool keyup Print"),
              0);
    std::filesystem::path shot;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& entry : std::filesystem::directory_iterator(home() / "Desktop"))
            if (entry.path().extension() == ".png")
                shot = entry.path();
        return !shot.empty();
    })) << log();
    EXPECT_TRUE(shot.filename().string().starts_with("KORVENTAQuillar Screenshots 2")) << shot;
    // The PNG's own header gives the picture's size: the display's.
    const std::string png = readText(shot);
    ASSERT_GT(png.size(), 24u);
    const auto number = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(number(16), 1024u);
    EXPECT_EQ(number(20), 768u);
    EXPECT_TRUE(notified("Output " + shot.string() + " to desktop success")) << notifications();
}

// Records to the tray window: orders reach the keeper, the certificate notices are shown even in
// silent mode, and a flood of forged records changes nothing.
TEST_F(MonitorOnADesktop, TheTrayWindowTakesSignedRecordsOnly) {
    startTrayHost();
    startMonitor();
    ASSERT_FALSE(trayItem().empty());
    ASSERT_TRUE(waitFor(serviceRuns)) << log();
    ASSERT_TRUE(command(61011)); // silent mode: no start, stop or restart notices
    ASSERT_TRUE(waitFor([&] {
        return readText(data() / "KORVENTAQuillarConfig").find("silentmode=true") !=
               std::string::npos;
    }));

    for (int i = 0; i < 200; ++i) {
        const std::string forged = R"({"From":"QuillarTest","To":"KORVENTAQuillarMonitor.exe",)"
                                   R"("Instruction":"QuillarInstruction_Suicide","Message":"",)"
                                   R"("TimeValue":"0","HashValue":")" +
                                   std::string(128, 'A') + "\"}";
        platform::sendWindowMessage(monitorChannel,
                                    {platform::wmCopyData, 0, 0, forged + std::string(1, '\0')});
    }
    EXPECT_TRUE(logHas("Verify QuillarMessage fail"));
    EXPECT_TRUE(serviceRuns());
    EXPECT_FALSE(trayItem().empty());

    sendIPCMsgWin("QuillarTest", monitorChannel, instructionStop);
    EXPECT_TRUE(waitFor([] { return running(service).empty(); })) << log();
    sendIPCMsgWin("QuillarTest", monitorChannel, "QuillarInstruction_ShowCertUpdatedMsg");
    EXPECT_TRUE(notified("憑證已更新")) << notifications();
    sendIPCMsgWin("QuillarTest", monitorChannel, instructionStart);
    EXPECT_TRUE(waitFor(serviceRuns)) << log();
    EXPECT_EQ(notifications().find("已關閉"), std::string::npos) << "silent mode";
}

// A desktop without a tray: the service is kept all the same, one notice says how to control it,
// and a tray host that comes later gets the icon. The worker ends the monitor politely.
TEST_F(MonitorOnADesktop, WithoutATrayTheServiceIsKeptAndALaterTrayGetsTheIcon) {
    platform::ChildProcess& monitor = startMonitor();
    ASSERT_TRUE(waitFor(serviceRuns)) << log();
    EXPECT_TRUE(logHas("Tray: This desktop has no tray")) << log();
    EXPECT_TRUE(waitFor([&] { return notifications().find("has no tray") != std::string::npos; }))
        << notifications();
    EXPECT_NE(notifications().find("KORVENTAQuillarWorker -stop"), std::string::npos);

    startTrayHost();
    EXPECT_FALSE(trayItem().empty()) << log();
    EXPECT_EQ(count(notifications(), "has no tray"), 1u);

    // A second monitor gives way after its two-second try.
    platform::ChildProcess& second = startMonitor();
    EXPECT_EQ(second.waitFor(10000).value_or(-1), 0);
    EXPECT_TRUE(logHas("[Error] Lock KORVENTAQuillarMonitor.exe failed")) << log();

    EXPECT_EQ(
        platform::startHidden({(programs() / "KORVENTAQuillarWorker").string(), "-allstop"}, true),
        0);
    EXPECT_EQ(monitor.waitFor(10000).value_or(-1), 0) << "the monitor ended itself";
    EXPECT_TRUE(running(service).empty());
}

} // namespace
} // namespace quillar::testing
