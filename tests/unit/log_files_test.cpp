// Dated log file names, the rollover number and the size test before each line.
#include "log_folder.h"

namespace quillar::testing {
namespace {

class logFiles : public LogTest {
  protected:
    void configure(const std::string& logFile, int maxSize = 0) {
        resetLogStateForTesting();
        ASSERT_EQ(initLog(writeIni(root / "files.ini", iniFor(logFile, 5, maxSize)).c_str()), 0);
    }
    // A file of the given size made of one line.
    static void fill(const std::filesystem::path& file, std::size_t bytes) {
        std::ofstream(file, std::ios::binary) << std::string(bytes - 1, 'f') << '\n';
    }
};

TEST_F(logFiles, NameCarriesTheDateBeforeTheLastDot) {
    std::filesystem::create_directories(logs / "my_20250603.logs");
    const struct {
        std::string base;
        std::string file;
    } cases[] = {
        {"app.txt", "app_20250603.txt"},
        {"app.old.txt", "app.old_20250603.txt"},
        {"applog", "applog_20250603"},
        // The last dot of the whole path counts, even when it is in a folder name.
        {"my.logs/applog", "my_20250603.logs/applog"},
    };
    for (const auto& c : cases) {
        configure((logs / c.base).string());
        writeLog(5, "line for %s", c.base.c_str());
        const auto lines = linesOf(readFile(logs / c.file));
        ASSERT_EQ(lines.size(), 2u) << c.base;
        EXPECT_EQ(parseLine(lines[1])->message, "line for " + c.base);
    }
}

TEST_F(logFiles, SizeTestRunsBeforeEachLineAndNumbersOnlyGrow) {
    configure((logs / "a.txt").string(), 100);
    const std::string line = "01234567890123456789012345678"; // lines are 76 bytes
    // A file of exactly the limit still takes the next line.
    fill(logs / "a_20250603.txt", 100 - 76);
    writeLog(5, "%s", line.c_str());
    ASSERT_EQ(std::filesystem::file_size(logs / "a_20250603.txt"), 100u);
    writeLog(5, "%s", line.c_str());
    EXPECT_EQ(std::filesystem::file_size(logs / "a_20250603.txt"), 176u);
    writeLog(5, "%s", line.c_str()); // a_..._1 is new
    writeLog(5, "%s", line.c_str()); // 76 bytes: still below the limit
    writeLog(5, "%s", line.c_str()); // 152 bytes: over, on to _2
    EXPECT_EQ(std::filesystem::file_size(logs / "a_20250603_1.txt"), 152u);
    EXPECT_EQ(std::filesystem::file_size(logs / "a_20250603_2.txt"), 76u);

    // Emptying the first file does not bring the number back.
    std::filesystem::remove(logs / "a_20250603.txt");
    writeLog(5, "%s", line.c_str());
    EXPECT_FALSE(std::filesystem::exists(logs / "a_20250603.txt"));
    EXPECT_EQ(std::filesystem::file_size(logs / "a_20250603_2.txt"), 152u);

    // The next day keeps the number, and the new day's files are tested in turn.
    fakeTime() = localMoment(2025, 6, 4, 0, 0, 1, 0);
    fill(logs / "a_20250604_2.txt", 101);
    writeLog(5, "%s", line.c_str());
    EXPECT_EQ(std::filesystem::file_size(logs / "a_20250604_2.txt"), 101u);
    EXPECT_EQ(std::filesystem::file_size(logs / "a_20250604_3.txt"), 76u);
    EXPECT_FALSE(std::filesystem::exists(logs / "a_20250604.txt"));
}

TEST_F(logFiles, RolledFilesBeyondTheKeptCountAreDeleted) {
    configure((logs / "r.txt").string(), 100);
    const auto numbered = [&](int number) {
        return logs / (number == 0 ? std::string("r_20250603.txt")
                                   : "r_20250603_" + std::to_string(number) + ".txt");
    };
    // Every second line is over the limit: the numbers climb to 12.
    const std::string line(60, 'l');
    while (!std::filesystem::exists(numbered(12)))
        writeLog(5, "%s", line.c_str());
    for (int number = 0; number <= 12; ++number)
        EXPECT_EQ(std::filesystem::exists(numbered(number)), number >= 12 - keptRolledFiles)
            << number;
    // Another day's files and other names are not this day's to delete.
    std::ofstream(logs / "r_20250602_1.txt") << "yesterday\n";
    std::ofstream(logs / "other_20250603.txt") << "other\n";
    while (!std::filesystem::exists(numbered(14)))
        writeLog(5, "%s", line.c_str());
    EXPECT_TRUE(std::filesystem::exists(logs / "r_20250602_1.txt"));
    EXPECT_TRUE(std::filesystem::exists(logs / "other_20250603.txt"));
    EXPECT_FALSE(std::filesystem::exists(numbered(14 - keptRolledFiles - 1)));
}

// Another writer of the folder moved on while this one was idle and removed the file it last
// wrote: this one joins the newest file of the day instead of bringing the old number back.
TEST_F(logFiles, AnIdleWriterJoinsTheNewestFileOfTheDay) {
    configure((logs / "i.txt").string(), 1000);
    writeLog(5, "first");
    ASSERT_TRUE(std::filesystem::exists(logs / "i_20250603.txt"));
    std::filesystem::remove(logs / "i_20250603.txt");
    fill(logs / "i_20250603_6.txt", 1001);
    fill(logs / "i_20250603_7.txt", 10);
    std::ofstream(logs / "i_20250603_x.txt") << "not a number\n";
    std::ofstream(logs / "i_20250602_9.txt") << "another day\n";
    writeLog(5, "after the others");
    EXPECT_FALSE(std::filesystem::exists(logs / "i_20250603.txt"));
    EXPECT_NE(readFile(logs / "i_20250603_7.txt").find("after the others"), std::string::npos);
    // A day whose files are all gone starts its number where it was.
    for (const char* name : {"i_20250603_6.txt", "i_20250603_7.txt"})
        std::filesystem::remove(logs / name);
    writeLog(5, "alone again");
    EXPECT_NE(readFile(logs / "i_20250603_7.txt").find("alone again"), std::string::npos);
}

TEST_F(logFiles, StartWalksPastFullFilesAndNoLimitMeansNoTest) {
    fill(logs / "b_20250603.txt", 500);
    fill(logs / "b_20250603_1.txt", 501);
    configure((logs / "b.txt").string(), 500); // "Log Enable" takes the first file not over it
    EXPECT_EQ(linesOf(readFile(logs / "b_20250603.txt")).size(), 2u);
    configure((logs / "b.txt").string(), 499); // both files are over it now
    writeLog(5, "x");
    EXPECT_EQ(linesOf(readFile(logs / "b_20250603_2.txt")).size(), 2u);

    fill(logs / "c_20250603.txt", 5000);
    configure((logs / "c.txt").string(), 0);
    writeLog(5, "x");
    EXPECT_EQ(filesIn(logs).count("c_20250603_1.txt"), 0u);
}

TEST_F(logFiles, PathWithoutDotGetsTheNumberAtTheEnd) {
    configure((logs / "plain").string(), 10);
    writeLog(5, "second");
    writeLog(5, "third");
    EXPECT_EQ(messagesIn(logs),
              (std::vector<std::string>{"Log Enable '" + (root / "files.ini").string() + "'",
                                        "second", "third"}));
    EXPECT_TRUE(std::filesystem::exists(logs / "plain_20250603_1"));
    EXPECT_TRUE(std::filesystem::exists(logs / "plain_20250603_2"));
}

TEST_F(logFiles, NameCutBeforeItsNumberKeepsTakingLines) {
    // The longest base a "Log File" line can hold (118 characters) and the date fill the 127
    // characters of a name, so the rollover number is cut away.
    const std::string folder = logs.string() + "/";
    const std::string base = folder + std::string(118 - folder.size(), 'n');
    configure(base, 10);
    for (int i = 0; i < 3; ++i)
        writeLog(5, "line %d", i);
    EXPECT_EQ(linesOf(readFile(base + "_20250603")).size(), 4u);
    EXPECT_EQ(filesIn(logs).size(), 1u);

#ifdef _WIN32
    GTEST_SKIP() << "the default file: Windows' private state folder is below the known folder "
                    "Local AppData, which a test cannot move away from the user's own";
#endif
    // Without "Log File" the lines go to the private state folder.
    resetLogStateForTesting();
    ASSERT_EQ(initLog(writeIni(root / "default.ini", "[KORVENTAQuillar]\nLog Level=5\n").c_str()),
              0);
    EXPECT_EQ(messagesIn(root / "state/KORVENTAQuillar"),
              std::vector<std::string>{"Log Enable '" + (root / "default.ini").string() + "'"});
    EXPECT_TRUE(std::filesystem::exists(root / "state/KORVENTAQuillar/TavoLog_20250603.log"));
}

TEST_F(logFiles, UnwritableFileLosesTheLineOnly) {
    configure((logs / "missing-folder/x.txt").string());
    EXPECT_EQ(writeLog(5, "lost"), 0);
    std::filesystem::create_directories(logs / "missing-folder");
    EXPECT_EQ(writeLog(5, "kept"), 0);
    EXPECT_EQ(messagesIn(logs / "missing-folder"), std::vector<std::string>{"kept"});

    // A symbolic link in the file's place is not followed.
    if (!makeSymlink(root / "target", logs / "linked_20250603.txt"))
        GTEST_SKIP() << "the link: " << noSymlinksHere;
    configure((logs / "linked.txt").string());
    EXPECT_EQ(writeLog(5, "not through the link"), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "target"));
}

} // namespace
} // namespace quillar::testing
