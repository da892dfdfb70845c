// The monitor's texts in its four languages, the language file, the language switch and the
// language line of the user's locale.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "log_capture.h"
#include "test_environment.h"
#include "ui_texts.h"

namespace quillar::monitor {
namespace {

namespace fs = std::filesystem;

using Text = std::string UiTexts::*;

// Every entry, for the checks that concern them all.
const std::vector<Text> allTexts = {
    &UiTexts::textStart,
    &UiTexts::textStop,
    &UiTexts::textRestart,
    &UiTexts::textLanguage,
    &UiTexts::textTradChinese,
    &UiTexts::textEnglish,
    &UiTexts::textJapanese,
    &UiTexts::textSimpChinese,
    &UiTexts::textSystemHint,
    &UiTexts::textAbout,
    &UiTexts::textScreenshots,
    &UiTexts::textDebugOff,
    &UiTexts::textDebugOn,
    &UiTexts::textQuit,
    &UiTexts::textTurnedOn,
    &UiTexts::textTurnedOff,
    &UiTexts::textAlreadyRestarted,
    &UiTexts::textSwitchTo,
    &UiTexts::textScreenshotDone,
    &UiTexts::textVersion,
    &UiTexts::textAutoCheckUpdate,
    &UiTexts::textCheckUpdate,
    &UiTexts::textLatestVersion,
    &UiTexts::textNewVersion,
    &UiTexts::textRunAtStartup,
    &UiTexts::textRestartAdmin,
    &UiTexts::textAllQuit,
    &UiTexts::textStartLogging,
    &UiTexts::textStopLogging,
    &UiTexts::textLog,
    &UiTexts::textInstalledComponent,
    &UiTexts::textClearTemp,
    &UiTexts::textAboutNormal,
    &UiTexts::textAboutDebug,
};

// The threaded test at the end of the language tests indexes this with round % 4, so that number
// has to follow if a language is added.
const int allCodes[] = {tradChinese, english, japanese, simpChinese};

// The loop ends because nextCodePoint moves "at" past each code point it accepts. An empty text
// passes, so emptiness has to be checked separately.
bool validUtf8(const std::string& text) {
    char32_t ignored = 0;
    for (std::size_t at = 0; at < text.size();)
        if (!nextCodePoint(text, at, ignored))
            return false;
    return true;
}

using testing::readAll;
using testing::writeAll;

// Single entries are compared with their wording first. Then the whole of allTexts is swept in the
// four languages for what such samples would miss: an entry left empty or one that is not valid
// UTF-8.
TEST(monitorTexts, EachLanguageHasItsOwnTexts) {
    const struct {
        int code;
        Text entry;
        std::string expected;
    } cases[] = {
        {english, &UiTexts::textStart, "Start"},
        {english, &UiTexts::textSwitchTo, "Switch to "},
        {english, &UiTexts::textScreenshotDone, "Output ==FileName== to desktop success"},
        {english, &UiTexts::textInstalledComponent, "Installed component:\n"},
        {english, &UiTexts::textClearTemp, "Clear temporary data"},
        {tradChinese, &UiTexts::textStart, "啟動"},
        {tradChinese, &UiTexts::textNewVersion, "偵測到新版本，請問要更新嗎?"},
        {tradChinese, &UiTexts::textInstalledComponent, "已安裝元件：\n"},
        {tradChinese, &UiTexts::textSimpChinese, "簡體中文"},
        {simpChinese, &UiTexts::textStart, "启动"},
        {simpChinese, &UiTexts::textLanguage, "語言"},
        {simpChinese, &UiTexts::textScreenshotDone, "已成功輸出 ==FileName== 至桌面"},
        {simpChinese, &UiTexts::textQuit, "退出"},
        {simpChinese, &UiTexts::textRestartAdmin, "重新启动(系统管理员)"},
        {japanese, &UiTexts::textStart, "起動する"},
        {japanese, &UiTexts::textSwitchTo, "に切り替え"},
        {japanese, &UiTexts::textNewVersion, "新しいバージョンが検出されました。更新しますか？"},
        {japanese, &UiTexts::textAutoCheckUpdate, "アップデートを確認(自動)"},
        {japanese, &UiTexts::textInstalledComponent, "インストールされているメンバー：\n"},
    };
    for (const auto& c : cases) {
        const std::optional<UiTexts> texts = uiTextsFor(c.code);
        // Ends the test here if there is no table, since the next line reads through the optional.
        ASSERT_TRUE(texts) << c.code;
        EXPECT_EQ((*texts).*c.entry, c.expected) << c.code;
    }

    for (const int code : allCodes) {
        const UiTexts texts = uiTextsFor(code).value();
        for (const Text entry : allTexts) {
            // The parentheses are needed: ".empty()" binds tighter than ".*" and would be applied
            // to the member pointer.
            EXPECT_FALSE((texts.*entry).empty()) << code;
            EXPECT_TRUE(validUtf8(texts.*entry)) << code << " " << texts.*entry;
        }
    }
    // A code that names no language gives no table at all, not a fallback to one of the four.
    for (const int code : {0, 3, 16, -1, 0x7FFFFFFF})
        EXPECT_FALSE(uiTextsFor(code)) << code;
}

// The debug text is expected to be the normal one with the version and monitor lines put in right
// after =InstallerVersion=. The publisher line is not spelled out here: it is cut from the normal
// text, checked for its shape and then used to build the expected debug text.
TEST(monitorTexts, AboutTemplatesAreBuiltFromTheirParts) {
    const struct {
        int code;
        std::string versionLine;
        std::string monitorLine;
        std::string certificateLine;
    } cases[] = {
        {english, "=QuillarName= program version: =ServerVersion= \n",
         "Monitor version: =MonitorVersion= \n",
         "SSL Certificate valid from =CertNotBefore= to =CertNotAfter=\n"},
        {tradChinese, "=QuillarName= 主程式版本：=ServerVersion= \n",
         "Monitor 版本：=MonitorVersion= \n",
         "SSL憑證有效期自 =CertNotBefore= 到 =CertNotAfter=\n"},
        {simpChinese, "=QuillarName= 主程式版本：=ServerVersion= \n",
         "Monitor 版本：=MonitorVersion= \n",
         "SSL凭证有效期自 =CertNotBefore= 到 =CertNotAfter=\n"},
        {japanese, "=QuillarName= プログラムバージョン：=ServerVersion= \n",
         "Monitor バージョン：=MonitorVersion= \n",
         "SSL証明書の有効期間 =CertNotBefore= から =CertNotAfter=\n"},
    };
    const std::string first = "=InstallerVersion=";
    std::string publisherLine; // the same in every language
    for (const auto& c : cases) {
        const UiTexts texts = uiTextsFor(c.code).value();
        const std::string& normal = texts.textAboutNormal;
        // This and the next check must hold before the cut below, whose unsigned length is right
        // only if the known parts stand at the two ends.
        ASSERT_TRUE(normal.starts_with(first)) << c.code;
        ASSERT_TRUE(normal.ends_with(c.certificateLine)) << c.code;
        // Starts at 18, the length of =InstallerVersion=, and stops where the certificate line
        // begins.
        const std::string publisher =
            normal.substr(first.size(), normal.size() - first.size() - c.certificateLine.size());
        EXPECT_NE(publisher.find("=Publisher="), std::string::npos) << c.code;
        EXPECT_TRUE(publisher.ends_with(" \n")) << c.code;
        // The first line feed is also the last character, so the part is a single line.
        EXPECT_EQ(publisher.find('\n'), publisher.size() - 1) << "one line: " << c.code;
        // The first round, English, sets the reference that the later rounds are compared with.
        if (publisherLine.empty())
            publisherLine = publisher;
        EXPECT_EQ(publisher, publisherLine) << c.code;

        EXPECT_EQ(texts.textAboutDebug,
                  first + c.versionLine + c.monitorLine + publisher + c.certificateLine)
            << c.code;
    }
}

class monitorLanguage : public ::testing::Test {
  protected:
    void SetUp() override { folder = testing::makeUniqueTestFolder("monitor-language"); }
    void TearDown() override { fs::remove_all(folder); }

    // Brings the code to the value without touching the file under test.
    void setCode(UiLanguage& language, const std::string& name) {
        // Goes through the reader with a second file, so file() stays absent or as the test left
        // it. The name must be one the reader knows, or the code does not change. The seed stays
        // in the folder, so a test that counts the folder's entries cannot use this helper.
        writeAll(folder / "seed", name + "\n");
        language.readCurrentLanguage((folder / "seed").string());
    }

    fs::path folder;
    fs::path file() const { return folder / languageFileName; }
};

TEST_F(monitorLanguage, StartsInTraditionalChinese) {
    // No file is read here: construction alone must set both the code and the table that goes with
    // it.
    const UiLanguage language;
    EXPECT_EQ(language.code(), tradChinese);
    EXPECT_EQ(language.texts()->textStart, "啟動");
    EXPECT_EQ(language.texts()->textAboutDebug, uiTextsFor(tradChinese)->textAboutDebug);
}

TEST_F(monitorLanguage, ReadsTheExactNameOnTheFirstLine) {
    // Japanese is the start because no accepted line below names it, so a name that is read shows
    // as a change and a refused one as none. One carriage return is dropped, and only right before
    // a line feed: "English" with CR LF is accepted, while a CR at the end of the file or a second
    // CR stays part of the name and spoils it. The string with a NUL needs its length of 9 to keep
    // what follows the NUL.
    const struct {
        std::string content;
        int expected; // from Japanese
    } cases[] = {
        {"English\n", english},
        {"English\r\n", english},
        {"English", english},
        {"Traditional Chinese\n", tradChinese},
        {"Simplified Chinese\nEnglish\n", simpChinese},
        {"English\n" + std::string(1 << 20, 'x'), english},
        // Anything else leaves the code as it is.
        {"english\n", japanese},
        {" English\n", japanese},
        {"English \n", japanese},
        {"English\r", japanese},
        {"English\r\r\n", japanese},
        {std::string("English\0\n", 9), japanese},
        {"\nEnglish\n", japanese},
        {"Simplified  Chinese\n", japanese},
        {"", japanese},
        {std::string(8192, 'E') + "\n", japanese},
    };
    for (const auto& c : cases) {
        UiLanguage language;
        setCode(language, "Japanese");
        ASSERT_EQ(language.code(), japanese);
        writeAll(file(), c.content);
        language.readCurrentLanguage(file().string());
        // Prints at most 40 characters with escapes, so that a failure in the megabyte case stays
        // readable and control characters can be seen.
        EXPECT_EQ(language.code(), c.expected) << ::testing::PrintToString(c.content.substr(0, 40));
    }
}

TEST_F(monitorLanguage, AFileThatCannotBeOpenedGivesTraditionalChinese) {
    fs::create_directories(folder / "folder");
    writeAll(folder / "target", "English\n");
    fs::create_symlink(folder / "target", folder / "link");
    // The three outcomes differ: Simplified Chinese would mean the code was kept, as it is for an
    // unknown name in a readable file, and English would mean the link was followed.
    for (const fs::path& path : {folder / "missing", folder / "folder", folder / "link"}) {
        UiLanguage language;
        setCode(language, "Simplified Chinese");
        language.readCurrentLanguage(path.string());
        EXPECT_EQ(language.code(), tradChinese) << path;
    }
}

TEST_F(monitorLanguage, SwitchWritesTheFileAndGivesTheBalloonInTheNewLanguage) {
    // The balloon is textSwitchTo followed by the label, both from the table of the language
    // switched to: "Switch to " and "English" give "Switch to English". The Japanese one is joined
    // in the same order.
    const struct {
        int code;
        Text label;
        std::string balloon;
        std::string line;
    } cases[] = {
        {english, &UiTexts::textEnglish, "Switch to English", "English\n"},
        {tradChinese, &UiTexts::textTradChinese, "切換至繁體中文", "Traditional Chinese\n"},
        {japanese, &UiTexts::textJapanese, "に切り替え日本語", "Japanese\n"},
        {simpChinese, &UiTexts::textSimpChinese, "切换至简体中文", "Simplified Chinese\n"},
    };
    // One object goes through the four switches, so each starts from the language before it and
    // old texts would show.
    UiLanguage language;
    // A longer old file is replaced whole.
    writeAll(file(), "Simplified Chinese\nleft over from before\n");
    for (const auto& c : cases) {
        EXPECT_EQ(language.switchLanguage(c.code, c.label, file().string()), c.balloon);
        EXPECT_EQ(language.code(), c.code);
        EXPECT_EQ(language.texts()->textStart, uiTextsFor(c.code)->textStart);
        EXPECT_EQ(readAll(file()), c.line);

        // A second object reads the line back, which ties the names that are written to those the
        // reader accepts.
        UiLanguage reader;
        reader.readCurrentLanguage(file().string());
        EXPECT_EQ(reader.code(), c.code);
    }

    // The file ends up private whatever the old one was, and nothing is left beside it.
    fs::permissions(file(), fs::perms::all);
    // The old file was open to everyone; the new one must be readable and writable by its owner
    // alone.
    language.switchLanguage(english, &UiTexts::textEnglish, file().string());
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The one entry is the language file itself; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(monitorLanguage, UnknownCodeKeepsTheTextsAndIsWrittenAsTraditionalChinese) {
    UiLanguage language;
    language.switchLanguage(english, &UiTexts::textEnglish, file().string());
    // Code, texts and file part ways here. The code is stored as given, the English table stays in
    // use and also supplies the label, and the file gets a name that the reader accepts, so
    // reading it later gives Traditional Chinese.
    for (const int code : {0, 3, 16}) {
        EXPECT_EQ(language.switchLanguage(code, &UiTexts::textJapanese, file().string()),
                  "Switch to Japanese");
        EXPECT_EQ(language.code(), code);
        EXPECT_EQ(language.texts()->textStart, "Start");
        EXPECT_EQ(readAll(file()), "Traditional Chinese\n");
    }
}

TEST_F(monitorLanguage, FailedWritesAreIgnoredAndLinksAreReplacedNotFollowed) {
    writeAll(folder / "target", "keep\n");
    // The switch must put a regular file in the link's place: the target keeps its text and file()
    // is no longer a link.
    fs::create_symlink(folder / "target", file());
    UiLanguage language;
    EXPECT_EQ(language.switchLanguage(english, &UiTexts::textEnglish, file().string()),
              "Switch to English");
    EXPECT_EQ(readAll(folder / "target"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(readAll(file()), "English\n");

    // The parent folder does not exist, so nothing can be written, yet the switch still takes
    // effect in memory and the balloon is returned as usual.
    EXPECT_EQ(language.switchLanguage(japanese, &UiTexts::textJapanese,
                                      (folder / "no" / "such" / "file").string()),
              "に切り替え日本語");
    EXPECT_EQ(language.code(), japanese);
}

TEST_F(monitorLanguage, MissingLabelGivesTheSwitchTextAndTheWarning) {
    testing::LogCapture log;
    UiLanguage language;
    // The object starts in Traditional Chinese, so the English words show that the switch is
    // carried out even without a label.
    EXPECT_EQ(language.switchLanguage(english, nullptr, file().string()), "Switch to ");
    EXPECT_NE(log.text().find("Parameter label is null at "), std::string::npos) << log.text();
}

TEST_F(monitorLanguage, ReadersAlwaysSeeTheTextsOfOneLanguage) {
    UiLanguage language;
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    // Filled before the readers start and only read afterwards, so the threads share it without a
    // lock.
    std::vector<UiTexts> tables;
    for (const int code : allCodes)
        tables.push_back(uiTextsFor(code).value());
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!done.load()) {
                // One snapshot serves the three comparisons. Calling texts() for each of them
                // could straddle a switch and count a mix that is no error. The shared pointer
                // also keeps this table alive while the writer moves on.
                const std::shared_ptr<const UiTexts> texts = language.texts();
                bool whole = false;
                // The snapshot is whole if a single table matches it in the three entries at once;
                // entries that match different tables do not count.
                for (const UiTexts& table : tables)
                    whole = whole || (texts->textStart == table.textStart &&
                                      texts->textSwitchTo == table.textSwitchTo &&
                                      texts->textAboutDebug == table.textAboutDebug);
                if (!whole)
                    ++mixed;
            }
        });
    // Takes each language 50 times. The label plays no part in what the readers compare, so it
    // stays the same.
    for (int round = 0; round < 200; ++round)
        language.switchLanguage(allCodes[round % 4], &UiTexts::textEnglish, file().string());
    // Must come before the joins, as the readers loop until they see it.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(monitorLocale, LanguageOfLocaleNames) {
    const std::string simp = "Language_SimpChinese", trad = "Language_TradChinese",
                      en = "Language_English", ja = "Language_Japan";
    // Case is ignored, and the language part must match whole: "zh" counts, "zhx" and "eng" do
    // not. A script beats the region, so zh_Hans_TW is simplified and zh_Hant_SG traditional; with
    // neither, "zh" is traditional. A region alone decides nothing, as fr_CN shows. In a composite
    // name an LC_MESSAGES of C ends the search, even with a Chinese LC_CTYPE beside it, and
    // LC_NUMERIC is not consulted.
    const struct {
        std::string name;
        // Empty when the name belongs to none of the four languages; choosing a default is left to
        // the caller.
        std::optional<std::string> expected;
    } cases[] = {
        // Windows names.
        {"Chinese (Simplified)_China.936", simp},
        {"Chinese (Traditional)_Taiwan.950", trad},
        {"CHINESE_HONG KONG SAR", trad},
        {"English_United States.1252", en},
        {"Japanese_Japan.932", ja},
        {"ja", ja},
        {"j", std::nullopt},
        // POSIX names.
        {"zh_TW.UTF-8", trad},
        {"zh_HK", trad},
        {"zh", trad},
        {"zh_CN.utf8", simp},
        {"ZH_cn.GB18030", simp},
        {"zh_SG", simp},
        {"zh_Hans_CN", simp},
        {"zh_Hans_TW", simp},
        {"zh_Hant_SG", trad},
        {"zh-Hans", simp},
        {"zh_CN@pinyin", simp},
        {"en_US.UTF-8", en},
        {"en_GB@euro", en},
        {"en", en},
        {"ja_JP.UTF-8", ja},
        {"C", std::nullopt},
        {"POSIX", std::nullopt},
        {"C.UTF-8", std::nullopt},
        {"", std::nullopt},
        {"de_DE.UTF-8", std::nullopt},
        {"fr_CN.UTF-8", std::nullopt},
        {"zhx_CN", std::nullopt},
        {"eng", std::nullopt},
        {"_CN", std::nullopt},
        // Composite names: LC_MESSAGES decides, else LC_CTYPE.
        {"LC_CTYPE=en_US.UTF-8;LC_NUMERIC=C;LC_TIME=C;LC_MESSAGES=zh_CN.UTF-8", simp},
        {"LC_CTYPE=zh_TW.UTF-8;LC_NUMERIC=C;LC_MESSAGES=C", std::nullopt},
        {"LC_CTYPE=zh_TW.UTF-8;LC_NUMERIC=en_US.UTF-8", trad},
        {"LC_NUMERIC=en_US.UTF-8;LC_TIME=C", std::nullopt},
        {"LC_CTYPE=;LC_MESSAGES=", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(languageOfLocale(c.name), c.expected) << c.name;
}

TEST(monitorLocale, LogsTheLocaleAndFallsBackToCWhenItIsNotInstalled) {
    // The detected name is logged in lower case. The second case needs C.UTF-8 to be installed on
    // the machine that runs the test, or the warning appears there too.
    const struct {
        std::string locale;
        std::string detected;
        bool warned;
    } cases[] = {
        {"xx_QQ.UTF-8", "c", true},
        {"C.UTF-8", "c.utf-8", false},
        {"C", "c", false},
    };
    for (const auto& c : cases) {
        testing::ScopedEnvironment environment;
        // LC_ALL overrides LANG and the other LC_ variables, so the settings of the machine
        // running the test do not matter.
        environment.set("LC_ALL", c.locale);
        testing::LogCapture log;
        logSystemLanguage();
        const std::string text = log.text();
        EXPECT_NE(text.find("[Normal] Detect language: " + c.detected + "\n"), std::string::npos)
            << text;
        // The same line is expected in the three cases, because neither "C" nor "C.UTF-8" names a
        // language and English is then the default.
        EXPECT_NE(text.find("[Normal] Language (default): Language_English\n"), std::string::npos)
            << text;
        // Checks both directions: the warning must be there when the locale is not installed and
        // absent when it is.
        EXPECT_EQ(text.find("[Warning]") != std::string::npos, c.warned) << text;
    }
}

} // namespace
} // namespace quillar::monitor
