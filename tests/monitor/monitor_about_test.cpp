// The About text: the component list from the installers' files, certdate.txt, the dates as the
// local calendar shows them, and the placeholders.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "about_text.h"
#include "log_capture.h"
#include "test_environment.h"

namespace quillar::monitor {
namespace {

namespace fs = std::filesystem;

// Checks the functions behind the About text against real files and fixed values. The tests of the
// component list and of certdate.txt use this fixture, which gives each test its own folder, and
// write fills that folder with the exact bytes a case needs. Failure cases also read the log
// through a LogCapture that lives only for the call under test. The date and placeholder tests
// need no folder; the date tests set the process's time zone for each case instead.
class monitorAbout : public ::testing::Test {
  protected:
    void SetUp() override { folder_ = testing::makeUniqueTestFolder("monitor-about"); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    void write(const std::string& name, const std::string& bytes) const {
        // Parent folders are made first, so a name such as "a/b/c/EDisplayName.txt" works. Binary
        // mode keeps "\r\n" as written, and an existing file is replaced, which the certdate.txt
        // table relies on.
        fs::create_directories((folder_ / name).parent_path());
        std::ofstream(folder_ / name, std::ios::binary) << bytes;
    }

    static std::vector<std::string> sortedLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        // A folder is listed in no fixed order, so lines are sorted before they are compared. The
        // line end is dropped but the space before it stays, as in "NameA V1.A ".
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    fs::path folder_;
};

// --- component list ---

TEST_F(monitorAbout, componentLineFromTheInstallersFiles) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string list;
    };
    const std::string longName(600, 'x');
    // A line is the name, a space, the label, the version, a space and a line end: "Alpha",
    // "Version:" and "1.0" give "Alpha Version:1.0 \n". A missing version file leaves only the
    // version empty, while a folder without a matching name file gives no line at all.
    const Case cases[] = {
        {"name and version",
         {{"ADisplayName.txt", "Alpha"}, {"AVersion.txt", "1.0"}},
         "Alpha Version:1.0 \n"},
        {"no version file", {{"ADisplayName.txt", "Alpha"}}, "Alpha Version: \n"},
        {"Big5 name, line end kept",
         {{"BDisplayName.txt", "\xA4\xB8\xA5\xF3\r\n"}, {"BVersion.txt", "2.5"}},
         "元件\r\n Version:2.5 \n"},
        {"only the first 511 bytes of a file",
         {{"LDisplayName.txt", longName}},
         std::string(componentFileRoom, 'x') + " Version: \n"},
        {"the last DisplayName.txt names the version file",
         {{"DisplayName.txtDisplayName.txt", "N"}, {"DisplayName.txtVersion.txt", "3"}},
         "N Version:3 \n"},
        {"letter case counts", {{"Adisplayname.txt", "Alpha"}, {"AVersion.txt", "1.0"}}, ""},
        {"no component files", {{"readme.txt", "x"}}, ""},
    };
    for (const Case& c : cases) {
        // The folder is emptied for each case, because files left from the case before would be
        // listed too.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (const auto& [name, bytes] : c.files)
            write(name, bytes);
        EXPECT_EQ(buildComponentList(folder_.string(), "Version:"), c.list) << c.name;
    }
}

TEST_F(monitorAbout, everyComponentOfTheFolderIsListed) {
    for (const char* name : {"A", "B", "C"}) {
        write(std::string(name) + "DisplayName.txt", std::string("Name") + name);
        write(std::string(name) + "Version.txt", std::string("1.") + name);
    }
    write("unrelated.txt", "x");
    EXPECT_EQ(sortedLines(buildComponentList(folder_.string(), "V")),
              (std::vector<std::string>{"NameA V1.A ", "NameB V1.B ", "NameC V1.C "}));
}

TEST_F(monitorAbout, foldersAreSearchedOnlyUntilComponentsAreFound) {
    // The three folders above the file hold no components, so the search has to go down through
    // all of them. With no version file the line ends in "V \n".
    write("a/b/c/EDisplayName.txt", "Deep");
    EXPECT_EQ(buildComponentList(folder_.string(), "V"), "Deep V \n");

    // Whichever folder is listed first gives the components; the other is not entered.
    fs::remove_all(folder_ / "a");
    write("one/ADisplayName.txt", "One");
    write("two/BDisplayName.txt", "Two");
    const std::string list = buildComponentList(folder_.string(), "V");
    // Either folder may win, but a list holding both names fails, which shows that the search
    // stopped at the first find.
    EXPECT_TRUE(list == "One V \n" || list == "Two V \n") << list;
}

TEST_F(monitorAbout, linksToFoldersAreNotFollowedAndOnlyRegularFilesAreRead) {
    const fs::path outside = testing::makeUniqueTestFolder("monitor-about-outside");
    std::ofstream(outside / "XDisplayName.txt") << "Outside";
    fs::create_directory_symlink(outside, folder_ / "linked");
    EXPECT_EQ(buildComponentList(folder_.string(), "V"), "");

    // A link to a regular file is read; a FIFO must neither stall nor be read.
    fs::create_symlink(outside / "XDisplayName.txt", folder_ / "LDisplayName.txt");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a plain open would hang the test. The version comes out empty, as if the file were
    // absent.
    ASSERT_EQ(::mkfifo(path("LVersion.txt").c_str(), 0600), 0);
    EXPECT_EQ(buildComponentList(folder_.string(), "V"), "Outside V \n");
    // This folder lies outside the fixture's own, so TearDown does not remove it.
    fs::remove_all(outside);
}

TEST_F(monitorAbout, listStopsBeforeItsRoom) {
    // Every line is 511 + 1 + 1 + 2 bytes: 31 of them fit 16 KiB, the 32nd would not.
    for (int i = 0; i < 40; ++i)
        write(std::to_string(i) + "DisplayName.txt", std::string(600, 'n'));
    const std::string list = buildComponentList(folder_.string(), "V");
    // A line takes 515 bytes: 31 lines make 15965, and a 32nd would make 16480, past 16384. Nine
    // of the 40 components are therefore left out whole, with no line cut short.
    EXPECT_EQ(sortedLines(list).size(), 31u);
    EXPECT_LE(list.size(), componentListRoom);

    // A line that cannot fit at all gives an empty list.
    EXPECT_EQ(buildComponentList(folder_.string(), std::string(componentListRoom, 'v')), "");
}

TEST_F(monitorAbout, missingFolderIsWarnedAbout) {
    write("file", "x");
    // An empty path, an absent one and a regular file are all treated alike: an empty list and the
    // same warning. The capture is new for each, so one folder's warning cannot pass for
    // another's.
    for (const std::string& folder : {std::string(), path("absent"), path("file")}) {
        const testing::LogCapture log;
        EXPECT_EQ(buildComponentList(folder, "V"), "") << folder;
        EXPECT_NE(log.text().find("Parameter dirn is null at "), std::string::npos) << folder;
    }
}

// --- certdate.txt ---

TEST_F(monitorAbout, certFileGivesItsFirstTwoLines) {
    struct Case {
        std::string text, notBefore, notAfter;
    };
    // A "\r" is dropped only right before the line end, so "1\r2\n" keeps its own. Missing lines
    // give empty strings, not a failure: even an empty file yields a CertDates.
    const Case cases[] = {
        {"1687749260\n2318469260\n", "1687749260", "2318469260"},
        {"1687749260\r\n2318469260\r\n", "1687749260", "2318469260"},
        {"1687749260\n2318469260", "1687749260", "2318469260"},
        {"1\n2\n3\n", "1", "2"},
        {"1687749260", "1687749260", ""},
        {"\n\n", "", ""},
        {"", "", ""},
        {"1\r2\n", "1\r2", ""},
    };
    for (const Case& c : cases) {
        write("certdate.txt", c.text);
        const std::optional<CertDates> dates = readCertFile(path("certdate.txt"));
        ASSERT_TRUE(dates) << c.text;
        EXPECT_EQ(dates->notBefore, c.notBefore) << c.text;
        EXPECT_EQ(dates->notAfter, c.notAfter) << c.text;
    }
}

TEST_F(monitorAbout, hugeCertFileIsReadOnlyAtItsStart) {
    // The first line alone is 1 MiB, far more than the 4096 bytes allowed below. The reader stops
    // inside it and never reaches "42", which leaves notAfter empty.
    write("certdate.txt", std::string(1 << 20, '7') + "\n42\n");
    const std::optional<CertDates> dates = readCertFile(path("certdate.txt"));
    ASSERT_TRUE(dates);
    EXPECT_GT(dates->notBefore.size(), 0u);
    EXPECT_LE(dates->notBefore.size(), 4096u);
    EXPECT_EQ(dates->notAfter, "");
}

TEST_F(monitorAbout, unreadableCertFileFails) {
    fs::create_directories(folder_ / "folder");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    for (const char* name : {"absent", "folder", "fifo"}) {
        const testing::LogCapture log;
        // No result at all, unlike the empty file above, which gives two empty strings. The FIFO
        // has no writer, so it must be turned down without waiting for one.
        EXPECT_FALSE(readCertFile(path(name))) << name;
        EXPECT_NE(log.text().find("QuillarMonitor readCertFile: Failed"), std::string::npos);
    }
}

TEST_F(monitorAbout, certDateOfTheCopyPathIsLogged) {
    write("certdate.txt", "1687749260\r\n2318469260\r\n");
    {
        const testing::LogCapture log;
        const std::optional<CertDates> dates = getCertDate(folder_.string());
        ASSERT_TRUE(dates);
        EXPECT_EQ(dates->notBefore, "1687749260");
        EXPECT_EQ(dates->notAfter, "2318469260");
        const std::string text = log.text();
        for (const std::string& line :
             {"QuillarMonitor getCertDate filepath: " + path("certdate.txt"),
              std::string("NotBefore: 1687749260"), std::string("NotAfter: 2318469260"),
              std::string("cNotBefore: 1687749260"), std::string("cNotAfter: 2318469260")})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    fs::remove(folder_ / "certdate.txt");
    const testing::LogCapture log;
    EXPECT_FALSE(getCertDate(folder_.string()));
    EXPECT_NE(log.text().find("QuillarMonitor readCertFile: Failed"), std::string::npos);
    // The values are logged only after a successful read; a failed one leaves just the failure
    // line.
    EXPECT_EQ(log.text().find("cNotBefore"), std::string::npos);
}

// --- dates ---

// Runs the test body in a fixed time zone and puts the process's zone back afterwards.
class ScopedZone {
  public:
    explicit ScopedZone(const std::string& zone) {
        environment_.set("TZ", zone);
        ::tzset();
    }
    ~ScopedZone() {
        // Restored by hand and not left to the member's destructor, which runs after this body:
        // tzset would then still read the test's zone.
        environment_.restore();
        ::tzset();
    }
    // A copy would put the zone back a second time, possibly in the middle of another case.
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

  private:
    testing::ScopedEnvironment environment_;
};

TEST(monitorAboutDates, secondsShownInTheLocalCalendar) {
    struct Case {
        const char* zone;
        const char* seconds;
        bool debug;
        const char* text;
    };
    // In TZ strings the sign is reversed: "CST-8" lies eight hours east of UTC, so 03:14:20 UTC
    // shows as 11:14:20 (UTC+0800). The debug flag adds time and offset to the date. Text without
    // a leading number counts as 0, and "- 5" does too, because the sign must touch the digit. The
    // limits apply to local time: in "CST-8" the latest value is still 23:59:59 on the last day of
    // 9999.
    const Case cases[] = {
        {"CST-8", "1687749260", true, "2023-06-26 11:14:20 (UTC+0800)"},
        {"CST-8", "1687749260", false, "2023-06-26"},
        {"CST-8", "2318469260", false, "2043-06-21"},
        {"UTC0", "0", true, "1970-01-01 00:00:00 (UTC+0000)"},
        {"EST5", "0", true, "1969-12-31 19:00:00 (UTC-0500)"},
        {"IST-5:30", "0", true, "1970-01-01 05:30:00 (UTC+0530)"},
        // The offset is the one of that moment, summer time included.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "1687749260", true, "2023-06-26 05:14:20 (UTC+0200)"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "1672531200", true, "2023-01-01 01:00:00 (UTC+0100)"},
        // Read like strtoll.
        {"UTC0", " \t+86400", false, "1970-01-02"},
        {"UTC0", "-86400", true, "1969-12-31 00:00:00 (UTC+0000)"},
        {"UTC0", "86400abc\n", false, "1970-01-02"},
        {"UTC0", "abc", false, "1970-01-01"},
        {"UTC0", "", false, "1970-01-01"},
        {"UTC0", "- 5", false, "1970-01-01"},
        // Held within years 1 to 9999 of the local calendar.
        {"UTC0", "253402300799", true, "9999-12-31 23:59:59 (UTC+0000)"},
        {"UTC0", "253402300800", true, "9999-12-31 23:59:59 (UTC+0000)"},
        {"CST-8", "99999999999999999999999", true, "9999-12-31 23:59:59 (UTC+0800)"},
        {"EST5", "-99999999999999999999999", true, "0001-01-01 00:00:00 (UTC-0500)"},
        {"UTC0", "9223372036854775807", false, "9999-12-31"},
        {"UTC0", "-9223372036854775808", false, "0001-01-01"},
    };
    for (const Case& c : cases) {
        // Built before the call and destroyed at the end of each pass, so every case starts from
        // the process's own zone.
        const ScopedZone zone(c.zone);
        EXPECT_EQ(formatCertDate(c.seconds, c.debug), c.text) << c.zone << " " << c.seconds;
    }
}

// --- placeholders ---

TEST(monitorAboutText, everyPlaceholderIsReplaced) {
    // quillarName and both certificate dates are left unset on purpose: the expected text shows
    // their defaults, "KORVENTAQuillar" and "null".
    AboutValues values;
    values.componentList = "Alpha Version:1.0 \n";
    values.serverVersion = "3.1";
    values.monitorVersion = "3.2";
    values.publisher = "Pub";
    values.thisYear = "2024";
    // Neighbouring placeholders do not share an "=", and letter case counts, so "=quillarname="
    // stays as it is. The component list goes in at =InstallerVersion= and brings its own line
    // end.
    EXPECT_EQ(fillAboutText("=QuillarName= =ServerVersion=/=MonitorVersion= (c) =ThisYear= "
                            "=Publisher=\n=CertNotBefore=..=CertNotAfter=\n=InstallerVersion="
                            "=QuillarName==quillarname=",
                            values),
              "KORVENTAQuillar 3.1/3.2 (c) 2024 Pub\nnull..null\nAlpha Version:1.0 \n"
              "KORVENTAQuillar=quillarname=");
    EXPECT_EQ(fillAboutText("", values), "");
}

TEST(monitorAboutText, valuesHoldingPlaceholdersAreReplacedOnlyByLaterOnes) {
    AboutValues values;
    values.quillarName = "=QuillarName=x=Publisher=";
    values.publisher = "Pub";
    values.componentList = "=QuillarName==InstallerVersion=";
    // Inserted text is not searched again for the same placeholder, which would never end with a
    // name that contains itself. =Publisher= is replaced after =QuillarName=, so the name's
    // "x=Publisher=" becomes "xPub". The list goes in after the name was handled, so its
    // "=QuillarName=" remains. Changing the order of replacement changes this result.
    EXPECT_EQ(fillAboutText("=QuillarName=|=QuillarName=|=InstallerVersion=", values),
              "=QuillarName=xPub|=QuillarName=xPub|=QuillarName==InstallerVersion=");
}

} // namespace
} // namespace quillar::monitor
