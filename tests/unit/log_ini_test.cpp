// Reading the log ini file and configuring the core from it.
#include "log_folder.h"

namespace quillar::testing {
namespace {

// Writes small ini files under the fixture's folders and checks two layers over them:
// readLogIniValue, which fetches one key's text, and initLog, which turns that text into a
// configured core. The core's state outlives a single call, so a test that configures twice resets
// it in between; otherwise initLog answers logAlreadyConfigured. The log files are then read back,
// and their expected names carry 20250603, so the clock the core sees must stand on that day.
// Paths in the ini text are absolute except in the test for bare names, which is about where such
// a name is searched.
class logIni : public LogTest {};

TEST_F(logIni, ReadsValuesByTheIniRules) {
    const std::string section = "[KORVENTAQuillar]\n";
    // Exactly one 255-character piece, so a header placed behind it starts the second piece and is
    // found. With 250 characters in front, "[KORV" ends the first piece and the rest starts the
    // second, so neither piece is a header.
    const std::string longLine(255, 'x');
    const struct {
        const char* what;
        std::string text;
        const char* key;
        // Size passed to readLogIniValue. It must not exceed the 128 bytes of the buffer in the
        // loop. It also sets the piece length: room 16 reads 15 characters, of which "Log Level="
        // takes 10 and leaves "12345" of "123456". With room 128 the 9 characters of "Log File="
        // leave 118 for the path.
        std::size_t room;
        int status;
        std::string value;
    } cases[] = {
        {"plain", section + "Log Level=5\n", "Log Level", 16, 0, "5"},
        {"empty file", "", "Log Level", 16, logNoSection, ""},
        {"other section", "[Other]\nLog Level=5\n", "Log Level", 16, logNoSection, ""},
        {"no key", section + "Log File=a\n", "Log Level", 16, logNoKey, ""},
        {"case and blanks, CR LF", "  [ korventaquillar ]  \r\n  log level=7\r\n", "Log Level", 16,
         0, "7"},
        {"blank before =", section + "Log Level =5\n", "Log Level", 16, logNoKey, ""},
        {"comment", section + " ;Log Level=5\nLog Level=4\n", "Log Level", 16, 0, "4"},
        {"first key wins", section + "Log Level=4\nLog Level=5\n", "Log Level", 16, 0, "4"},
        {"section ends", section + "[Next]\nLog Level=5\n", "Log Level", 16, logNoKey, ""},
        {"second section unread", section + "Log Level=5\n" + section + "Log File=a\n", "Log File",
         128, logNoKey, ""},
        {"empty brackets are no header", "[]\n[  ]\n" + section + "[ ]\nLog Level=5\n", "Log Level",
         16, 0, "5"},
        {"brackets need the end of line", "[KORVENTAQuillar] ;x\nLog Level=5\n", "Log Level", 16,
         logNoSection, ""},
        {"single quotes", section + "Log File='D:\\my logs\\a.txt'\n", "Log File", 128, 0,
         "D:\\my logs\\a.txt"},
        {"blank after =", section + "Log File= /var/a.txt \n", "Log File", 128, 0, " /var/a.txt "},
        {"last quote counts", section + "Log File= \"a\"b\" c\n", "Log File", 128, 0, "a\"b"},
        {"lone quote", section + "Log File=\"abc\n", "Log File", 128, 0, "\"abc"},
        {"mixed quotes", section + "Log File='abc\"\n", "Log File", 128, 0, "'abc\""},
        {"empty value", section + "Log File=\n", "Log File", 128, 0, ""},
        // Inside the section a line is read in pieces no longer than the room minus one.
        {"value cut at the room", section + "Log Level=123456\n", "Log Level", 16, 0, "12345"},
        {"piece read as a line", section + "xxxxxxxxxxxxxxxLog Level=9\n", "Log Level", 16, 0, "9"},
        {"key longer than the piece", section + "Log MaxSize=1\n", "Log MaxSize", 8, logNoKey, ""},
        {"path fills the room", section + "Log File=" + std::string(118, 'p') + "\n", "Log File",
         128, 0, std::string(118, 'p')},
        {"path over the room", section + "Log File=" + std::string(119, 'p') + "\n", "Log File",
         128, 0, std::string(118, 'p')},
        // Before the section a line is read in pieces of 255 characters.
        {"header in the second piece", longLine + section + "Log Level=3\n", "Log Level", 16, 0,
         "3"},
        {"header split across pieces", std::string(250, 'x') + section + "Log Level=3\n",
         "Log Level", 16, logNoSection, ""},
    };
    for (const auto& c : cases) {
        const std::string ini = writeIni(root / "case.ini", c.text);
        // The starting text is no row's expected value, so a call that returns 0 without filling
        // the buffer fails the comparison below.
        char buffer[128] = "unchanged";
        EXPECT_EQ(readLogIniValue(c.key, buffer, c.room, ini.c_str()), c.status) << c.what;
        // Only a successful read has a value to compare; what a failed one leaves in the buffer is
        // not tested.
        if (c.status != 0)
            continue;
        EXPECT_EQ(std::string(buffer), c.value) << c.what;
    }
    char buffer[16];
    // A file that cannot be opened has its own status, unlike an empty file, which opens and gives
    // logNoSection. A null path counts as unreadable too.
    EXPECT_EQ(readLogIniValue("Log Level", buffer, sizeof buffer,
                              (root / "missing.ini").string().c_str()),
              logIniUnreadable);
    EXPECT_EQ(readLogIniValue("Log Level", buffer, sizeof buffer, nullptr), logIniUnreadable);
}

TEST_F(logIni, InitLogReportsTheLevelOutcome) {
    const std::string logFile = (logs / "a.txt").string();
    const struct {
        const char* what;
        // With nullopt no file is written, which differs from a file with empty text.
        std::optional<std::string> text;
        int status;
        int lineLevel; // a line at this level is written; one level above is not
    } cases[] = {
        {"configured", iniFor(logFile, 5), 0, 5},
        {"missing file", std::nullopt, logIniUnreadable, 0},
        {"no section", "[Other]\nLog Level=5\n", logNoSection, 0},
        {"no level", "[KORVENTAQuillar]\nLog File=" + logFile + "\n", logNoKey, 0},
        {"level not a number", "[KORVENTAQuillar]\nLog Level=abc\n", 0, 0},
        {"level with blanks and sign", "[KORVENTAQuillar]\nLog Level= +4x\n", 0, 4},
    };
    for (const auto& c : cases) {
        // Without the reset, a row that follows a configured one would get logAlreadyConfigured
        // instead of its own status.
        resetLogStateForTesting();
        const std::filesystem::path ini = root / "init.ini";
        // All rows share one path, so an earlier row's file has to go before the row that expects
        // none.
        std::filesystem::remove(ini);
        if (c.text)
            writeIni(ini, *c.text);
        EXPECT_EQ(initLog(ini.string().c_str()), c.status) << c.what;
        // The two calls pin the level from both sides. For " +4x" the number is read as 4, so 5 is
        // refused and 4 accepted. "abc" counts as 0 and still returns status 0, because the key
        // was found.
        EXPECT_EQ(writeLog(c.lineLevel + 1, "x"), logLevelTooHigh) << c.what;
        EXPECT_EQ(writeLog(c.lineLevel, "x"), 0) << c.what;
        // Only a read level configures the core; then initLog does nothing until resetLog.
        EXPECT_EQ(initLog(ini.string().c_str()), c.status == 0 ? logAlreadyConfigured : c.status)
            << c.what;
    }
    // The last row left level 4 configured and its ini file in place. After resetLog the level is
    // 0 again, so a line at level 1 is refused, and initLog can read the same file once more.
    resetLog();
    EXPECT_EQ(writeLog(1, "x"), logLevelTooHigh);
    EXPECT_EQ(initLog((root / "init.ini").string().c_str()), 0);
}

// The "Log Enable" line is written at the configured level itself, so its tag shows how the level
// was read: "abc" becomes 0, which has no tag, and 9 shares the tag of 5.
TEST_F(logIni, LogEnableLineCarriesTheConfiguredLevel) {
    const struct {
        std::string level;
        std::string tag;
    } cases[] = {{"5", "[DEBUG]"}, {"4", "[INFO ]"}, {"abc", ""}, {"9", "[DEBUG]"}};
    for (const auto& c : cases) {
        resetLogStateForTesting();
        // Each row logs to the same a.txt, so the folder is emptied to leave just this row's line
        // for the count below.
        std::filesystem::remove_all(logs);
        std::filesystem::create_directories(logs);
        const std::string ini =
            writeIni(root / "tag.ini", "[KORVENTAQuillar]\nLog File=" + (logs / "a.txt").string() +
                                           "\nLog Level=" + c.level + "\n");
        ASSERT_EQ(initLog(ini.c_str()), 0);
        const auto lines = linesOf(readFile(logs / "a_20250603.txt"));
        ASSERT_EQ(lines.size(), 1u) << c.level;
        const auto line = parseLine(lines[0]);
        ASSERT_TRUE(line) << lines[0];
        EXPECT_EQ(line->tag, c.tag);
        EXPECT_EQ(line->message, "Log Enable '" + ini + "'");
        if (!c.tag.empty())
            continue;
        // Nothing between the two blanks.
        EXPECT_NE(lines[0].find(".045  ["), std::string::npos) << lines[0];
    }
}

TEST_F(logIni, BareNameIsSearchedInHomeThenStateFolder) {
    // The process id keeps test processes that run at the same time from using the same name.
    const std::string name = "quillar-bare-" + std::to_string(platform::processId()) + ".ini";
    const auto homeIni = root / "home" / name;
    const auto stateIni = root / "state" / "KORVENTAQuillar" / name;

    // The home folder's file with "Log File" is used, and named with the system's separators.
    writeIni(homeIni, iniFor((logs / "home.txt").string(), 5));
    EXPECT_EQ(initLog(name.c_str()), 0);
    EXPECT_EQ(messagesIn(logs), std::vector<std::string>{"Log Enable '" + homeIni.string() + "'"});
    EXPECT_EQ(filesIn(logs).count("home_20250603.txt"), 1u);

    resetLogStateForTesting();
    std::filesystem::remove(homeIni);
    // Neither searched folder holds the name now: the home file was just removed and the state
    // file is not written yet.
    EXPECT_EQ(initLog(name.c_str()), logIniUnreadable);

#ifdef _WIN32
    GTEST_SKIP() << "the state folder: Windows takes it from the known folder Local AppData, "
                    "which a test cannot move away from the user's own";
#endif
    // Without "Log File" the home file is passed over; the state folder's file is used anyway.
    resetLogStateForTesting();
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    writeIni(homeIni, "[KORVENTAQuillar]\nLog Level=5\n");
    writeIni(stateIni,
             "[KORVENTAQuillar]\nLog Level=5\nLog File=" + (logs / "state.txt").string() + "\n");
    EXPECT_EQ(initLog(name.c_str()), 0);
    // Both ini files give level 5, so the path in the message is what tells which of them was
    // used.
    EXPECT_EQ(messagesIn(logs), std::vector<std::string>{"Log Enable '" + stateIni.string() + "'"});
}

// A user's folders carry the user's name, in any script: the ini file, the log file and the
// look for the day's newest file all work there.
TEST_F(logIni, FolderNamedBeyondAsciiHoldsTheIniAndTheLog) {
    const std::filesystem::path folder = root / std::filesystem::path(u8"Zoë-日本");
    const std::filesystem::path logFolder = folder / "logs";
    std::filesystem::create_directories(logFolder);
    // The day's newest file is the fourth: with a size limit the first line joins it.
    std::ofstream(logFolder / "a_20250603_4.txt", std::ios::binary).flush();
    // The third argument of iniFor sets the size limit, which the next read finds under "Log
    // MaxSize".
    const std::string ini =
        writeIni(folder / "log.ini", iniFor(utf8Path(logFolder / "a.txt"), 5, 1000));

    char value[128];
    // Reading one value first shows that the ini path itself opens, before the log file's path
    // plays a part.
    ASSERT_EQ(readLogIniValue("Log MaxSize", value, sizeof value, ini.c_str()), 0);
    EXPECT_EQ(std::string(value), "1000");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    writeLog(5, "a line");
    EXPECT_EQ(messagesIn(logFolder),
              (std::vector<std::string>{"Log Enable '" + ini + "'", "a line"}));
    // The messages alone do not say which file holds them. Both lines must be in the file numbered
    // 4 that was made empty above.
    EXPECT_EQ(linesOf(readFile(logFolder / "a_20250603_4.txt")).size(), 2u);
}

} // namespace
} // namespace quillar::testing
