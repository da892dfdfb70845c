// The programs' log set-up (where the ini file is found) and the debug-mode switch.
#include <thread>

#include "base/stop_signal.h"
#include "log_folder.h"
#include "platform/files/folders.h"
#include "program/log_setup.h"

namespace quillar::testing {
namespace {

class logSwitch : public LogTest {
  protected:
    void SetUp() override {
        LogTest::SetUp();
#ifdef _WIN32
        // Windows' temporary folder is %TMP%'s (GetTempPathW).
        environment.set("TMP", (root / "run").string());
        environment.set("TEMP", (root / "run").string());
#endif
    }
    void TearDown() override {
        closeDebugEvent();
        std::filesystem::remove(programIni());
        LogTest::TearDown();
    }
    static std::filesystem::path programIni() {
        return std::filesystem::path(platform::executePath()) / "KORVENTAQuillar.ini";
    }
    std::filesystem::path tempIni() const {
        return root / "run" / "KORVENTAQuillar.ini";
    }
    std::filesystem::path homeIni() const {
        return root / "home" / "KORVENTAQuillar.ini";
    }

    // Lines of the log folder's files whose message contains the text.
    std::size_t count(const std::string& text) const {
        std::size_t found = 0;
        for (const auto& message : messagesIn(logs))
            found += message.find(text) != std::string::npos;
        return found;
    }

    // Waits (up to 10 s) until the log shows the text the given number of times.
    bool waitForCount(const std::string& text, std::size_t wanted) const {
        for (int i = 0; i < 1000; ++i) {
            if (count(text) >= wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(logSwitch, SetLogFindsTheProgramFolderFirstThenTheTempFolder) {
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(platform::systemConfigPath()) /
                                         "KORVENTAQuillar.ini"));
    writeIni(tempIni(), iniFor((logs / "temp.txt").string(), 5));
    EXPECT_TRUE(setLog("KORVENTAQuillar"));
    EXPECT_EQ(count("Log Enable '" + tempIni().string() + "'"), 1u);

    resetLogStateForTesting();
    writeIni(programIni(), iniFor((logs / "program.txt").string(), 5));
    EXPECT_TRUE(setLog("KORVENTAQuillar"));
    const auto lines = linesOf(readFile(logs / "program_20250603.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parseLine(lines[0])->message, "Log Enable '" + programIni().string() + "'");
    const std::regex build(R"(common/program/log_setup\.cpp \d+ setLog Compile Time : )"
                           R"([A-Z][a-z]{2} [ 123]\d \d{4} \d{2}:\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match(parseLine(lines[1])->message, build)) << lines[1];
    EXPECT_EQ(parseLine(lines[2])->message, "[KORVENTAQuillar][Normal] Log state: Enable");
}

TEST_F(logSwitch, SetLogFallsBackToTheBareNameSearch) {
    // Neither beside the program nor in the temp folder: the home folder is searched.
    writeIni(homeIni(), iniFor((logs / "home.txt").string(), 5));
    EXPECT_TRUE(setLog("KORVENTAQuillar"));
    EXPECT_EQ(count("Log Enable '" + homeIni().string() + "'"), 1u);

    resetLogStateForTesting();
    std::filesystem::remove(homeIni());
    EXPECT_FALSE(setLog("KORVENTAQuillar"));
    EXPECT_FALSE(logEnabled);

    // A level below 5 configures the core, yet the programs' lines stay silent.
    resetLogStateForTesting();
    writeIni(tempIni(), iniFor((logs / "quiet.txt").string(), 4));
    EXPECT_TRUE(setLog("KORVENTAQuillar"));
    EXPECT_EQ(linesOf(readFile(logs / "quiet_20250603.txt")).size(), 1u); // "Log Enable" only
}

TEST_F(logSwitch, SecondSetLogKeepsThePrefix) {
    writeIni(tempIni(), iniFor((logs / "p.txt").string(), 5));
    EXPECT_FALSE(setLog(nullptr));
    EXPECT_TRUE(setLog("KORVENTAQuillar"));
    EXPECT_TRUE(setLog("QuillarSession"));
    logNormal("Who: ", "me");
    EXPECT_EQ(count("[KORVENTAQuillar][Normal] Who: me"), 1u);
    EXPECT_EQ(count("QuillarSession"), 0u);

    disableLog();
    EXPECT_FALSE(logEnabled);
    EXPECT_EQ(writeLog(5, "after reset"), logLevelTooHigh);
    EXPECT_EQ(messagesIn(logs).back(), "[KORVENTAQuillar][Normal] Log state: Disable");
}

TEST_F(logSwitch, WatcherFlipsLoggingAtEveryPulse) {
    EXPECT_FALSE(openDebugEvent(false));
    EXPECT_EQ(debugEventError(), ENOENT); // on Windows ERROR_FILE_NOT_FOUND, of the same number
    EXPECT_FALSE(pulseDebugEvent());
    ASSERT_TRUE(openDebugEvent(true));
    EXPECT_FALSE(openDebugEvent(true)); // already held

    const bool first = setLog("KORVENTAQuillar"); // no ini file yet
    ASSERT_FALSE(first);
    StopSignal stop;
    std::thread watcher([&] { debugModeWatcher(stop, "KORVENTAQuillar", first); });

    // Debug mode on: the ini file is written, then the event pulsed.
    writeIni(tempIni(), iniFor((logs / "w.txt").string(), 5));
    ASSERT_TRUE(pulseDebugEvent());
    EXPECT_TRUE(waitForCount("Log state: Enable", 1));
    EXPECT_TRUE(logEnabled);

    // Off: the file is deleted and the event pulsed; then on and off again in quick succession.
    std::filesystem::remove(tempIni());
    ASSERT_TRUE(pulseDebugEvent());
    EXPECT_TRUE(waitForCount("Log state: Disable", 1));
    writeIni(tempIni(), iniFor((logs / "w.txt").string(), 5));
    ASSERT_TRUE(pulseDebugEvent());
    ASSERT_TRUE(pulseDebugEvent());
    EXPECT_TRUE(waitForCount("Log state: Disable", 2));
    EXPECT_EQ(count("Log state: Enable"), 2u);

    stop.set();
    watcher.join();
    EXPECT_FALSE(logEnabled);
}

TEST_F(logSwitch, WatcherWithoutEventStillStops) {
    StopSignal stop;
    std::thread watcher([&] { debugModeWatcher(stop, "KORVENTAQuillar", false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.set();
    watcher.join();
    EXPECT_FALSE(logEnabled);
}

} // namespace
} // namespace quillar::testing
