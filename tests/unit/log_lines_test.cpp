// The form of a log line, the level tags and the messages of the log calls.
#include <functional>
#include <thread>

#include "log_folder.h"

namespace quillar::testing {
namespace {

// Writes lines through writeLog and the titled log calls, then reads the day's file back and
// compares whole lines or the parts parseLine finds. Each test starts with configure, which leaves
// the core at a chosen level with no lines in the file. The prefix and logEnabled are set after
// it, so that its reset cannot undo them. The titled calls need logEnabled and level 5, while
// writeLog is tested with the level alone.
class logLines : public LogTest {
  protected:
    // The reset has to come before initLog, which refuses a core that is already configured.
    // Calling configure again within a test also discards the lines written so far, because the
    // file is removed.
    void configure(int level) {
        resetLogStateForTesting();
        ASSERT_EQ(
            initLog(writeIni(root / "lines.ini", iniFor((logs / "l.txt").string(), level)).c_str()),
            0);
        std::filesystem::remove(logs / "l_20250603.txt"); // drop the "Log Enable" line
    }
    // Reads the file of 3 June 2025 only; a test that moves the clock has to open the other day's
    // file itself.
    std::vector<std::string> lines() const { return linesOf(readFile(logs / "l_20250603.txt")); }
};

TEST_F(logLines, LineHasTimestampTagAndIds) {
    configure(5);
    // One-digit values show the zero padding of each field, and the new day sends the lines to
    // l_20250109.txt.
    fakeTime() = localMoment(2025, 1, 9, 8, 7, 6, 5);
    writeLog(5, "%s|%d|%5.2f", "text", -3, 1.5);
    std::uint32_t otherThread = 0;
    // The join comes before the file and otherThread are read, so both are complete by then.
    std::thread([&] {
        otherThread = platform::threadId();
        writeLog(5, "from another thread");
    }).join();

    const auto all = linesOf(readFile(logs / "l_20250109.txt"));
    ASSERT_EQ(all.size(), 2u);
    char ids[32];
    // Each id is cut to its last five digits and padded with zeros: 1234567 prints as 34567 and 42
    // as 00042.
    std::snprintf(ids, sizeof ids, "[%05u-%05u] ", platform::processId() % 100000,
                  platform::threadId() % 100000);
    EXPECT_EQ(all[0], std::string("2025-01-09 08:07:06.005 [DEBUG] ") + ids + "text|-3| 1.50");
    char other[8];
    std::snprintf(other, sizeof other, "%05u", otherThread % 100000);
    EXPECT_EQ(parseLine(all[1])->threadId, other);
    // Lines end in a bare line feed on every system.
    EXPECT_EQ(readFile(logs / "l_20250109.txt").find('\r'), std::string::npos);
}

TEST_F(logLines, LevelsAboveTheConfiguredOneAreDropped) {
    const struct {
        int level;
        const char* tag;
    } tags[] = {{0, ""},        {1, "[FATAL]"}, {2, "[ERROR]"}, {3, "[WARN ]"},
                {4, "[INFO ]"}, {5, "[DEBUG]"}, {6, "[DEBUG]"}};
    // At 4 the lines of levels 5 and 6 are refused; at 6 all seven are written, and 6 shares the
    // tag of 5.
    for (const int configured : {4, 6}) {
        configure(configured);
        std::vector<std::string> expected;
        for (const auto& t : tags) {
            const int result = writeLog(t.level, "level %d", t.level);
            EXPECT_EQ(result, t.level > configured ? logLevelTooHigh : 0);
            if (t.level <= configured)
                expected.push_back(t.tag);
        }
        std::vector<std::string> written;
        // A line that does not parse shows up as "unparsed" in the comparison instead of reading
        // an empty optional.
        for (const auto& line : lines())
            written.push_back(parseLine(line).value_or(LogLine{"", "unparsed", "", "", ""}).tag);
        EXPECT_EQ(written, expected) << configured;
    }
}

TEST_F(logLines, LogCallsWriteKindTitleAndText) {
    configure(5);
    setLogPrefix("KORVENTAQuillar");
    logEnabled = true;
    // Each row makes one line. Null titles and texts count as empty, "100%" must not be taken as a
    // format, and one unpaired surrogate empties the whole text: "a", 0xD800, "z" leaves nothing.
    // In the last row, __LINE__ - 2 is the distance back to the macro call, so it changes if the
    // row is wrapped differently.
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[] { logNormal("Title: ", "text"); }, "[KORVENTAQuillar][Normal] Title: text"},
        {[] { logNormalInt("Number: ", -2147483647 - 1); },
         "[KORVENTAQuillar][Normal] Number: -2147483648"},
        {[] { logWarning("Careful: ", "x"); }, "[KORVENTAQuillar][Warning] Careful: x"},
        {[] { logWarningInt("Count: ", 7); }, "[KORVENTAQuillar][Warning] Count: 7"},
        {[] { logError("Failed: ", "100%"); }, "[KORVENTAQuillar][Error] Failed: 100%"},
        {[] { logErrorInt("Code: ", 61001); }, "[KORVENTAQuillar][Error] Code: 61001"},
        {[] { logNormal(nullptr, nullptr); }, "[KORVENTAQuillar][Normal] "},
        {[] { logNormalWide("Path: ", u"K\u00f6ln/\u6771\u4eac/\U0001F600"); },
         "[KORVENTAQuillar][Normal] Path: K\xc3\xb6ln/\xe6\x9d\xb1\xe4\xba\xac/\xf0\x9f\x98\x80"},
        {[] { logNormalWide("Broken: ", u"a\xD800z"); }, "[KORVENTAQuillar][Normal] Broken: "},
        {[] { logNormalWide("Broken: ", u"\xDC00"); }, "[KORVENTAQuillar][Normal] Broken: "},
        {[] { logNormalWide("Empty: ", u""); }, "[KORVENTAQuillar][Normal] Empty: "},
        {[] { logNormalWide("Null: ", nullptr); }, "[KORVENTAQuillar][Normal] Null: "},
        {[] { QUILLAR_LOG_NULL("inputThing"); }, "[KORVENTAQuillar][Warning] Parameter inputThing "
                                                 "is null at tests/unit/log_lines_test.cpp " +
                                                     std::to_string(__LINE__ - 2)},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        c.call();
        expected.push_back(c.message);
    }
    // Stands outside the table because one call writes two lines, one for the file and one for the
    // line number.
    logAllocationFailure("some/file.cpp", 42);
    expected.push_back("[KORVENTAQuillar][Error] Memory allocate fail at file: some/file.cpp");
    expected.push_back("[KORVENTAQuillar][Error] Memory allocate fail at line: 42");

    std::vector<std::string> written;
    for (const auto& line : lines())
        written.push_back(
            parseLine(line).value_or(LogLine{"", "", "", "", "unparsed: " + line}).message);
    EXPECT_EQ(written, expected);
}

TEST_F(logLines, TextsLongerThanOneKibibyteAreCutWithTheirLength) {
    configure(5);
    setLogPrefix("KORVENTAQuillar");
    logEnabled = true;
    const std::string exact(1024, 'x');
    // 1023 + 2 + 700000 = 701025 bytes, the length reported in the cut line.
    const std::string longer = std::string(1023, 'y') + "\xc3\xa9" + std::string(700'000, 'z');
    logNormal("Exact: ", exact.c_str());
    logWarning("Long: ", longer.c_str());
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(parseLine(written[0])->message, "[KORVENTAQuillar][Normal] Exact: " + exact);
    // Cut before the two-byte character that would straddle the limit.
    EXPECT_EQ(parseLine(written[1])->message,
              "[KORVENTAQuillar][Warning] Long: " + std::string(1023, 'y') + "... (701025 bytes)");
}

TEST_F(logLines, CallsNeedTheSwitchAndLevelFive) {
    configure(5);
    logNormal("off: ", "switch");
    logEnabled = true;
    logNormal("on: ", "both");
    configure(4);
    logEnabled = true;
    // Errors go out at level 5 like the other kinds, so a core configured at 4 drops them as well.
    logError("on: ", "level 4");
    EXPECT_TRUE(lines().empty());
    configure(5);
    logEnabled = true;
    logNormal("on: ", "again");
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(logLines, PrefixIsCutAt63Characters) {
    configure(5);
    const std::string seventy(70, 'p');
    setLogPrefix(seventy.c_str());
    // Seventy characters lose their last seven, in the stored prefix as well as in the written
    // line.
    EXPECT_EQ(std::string(logPrefix()), seventy.substr(0, 63));
    logEnabled = true;
    logNormal("t", "");
    EXPECT_EQ(parseLine(lines().at(0))->message, "[" + seventy.substr(0, 63) + "][Normal] t");
}

} // namespace
} // namespace quillar::testing
