// The monitor's texts in its four languages, the language file that keeps the user's choice,
// and the start-up line that names the language of the user's locale.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace quillar::monitor {

// Language codes (uiLanguage).
inline constexpr int tradChinese = 1;
inline constexpr int english = 2;
inline constexpr int japanese = 4;
inline constexpr int simpChinese = 8;

// The language file in the copy path.
inline constexpr const char* languageFileName = "CurrentLanguage.txt";

// Every text the monitor shows, in UTF-8, for one language. The two About templates hold the
// placeholders "=InstallerVersion=", "=QuillarName=", "=ServerVersion=", "=MonitorVersion=",
// "=Publisher=", "=CertNotBefore=" and "=CertNotAfter="; textScreenshotDone holds "==FileName==".
struct UiTexts {
    std::string textStart;
    std::string textStop;
    std::string textRestart;
    std::string textLanguage;
    std::string textTradChinese;
    std::string textEnglish;
    std::string textJapanese;
    std::string textSimpChinese;
    std::string textSystemHint;
    std::string textAbout;
    std::string textScreenshots;
    std::string textDebugOff;
    std::string textDebugOn;
    std::string textQuit;
    std::string textTurnedOn;
    std::string textTurnedOff;
    std::string textAlreadyRestarted;
    std::string textSwitchTo;
    std::string textScreenshotDone;
    std::string textVersion;
    std::string textAutoCheckUpdate;
    std::string textCheckUpdate;
    std::string textLatestVersion;
    std::string textNewVersion;
    std::string textRunAtStartup;
    std::string textRestartAdmin;
    std::string textAllQuit;
    std::string textStartLogging;
    std::string textStopLogging;
    std::string textLog;
    std::string textInstalledComponent;
    std::string textClearTemp;
    std::string textAboutNormal; // debug mode off
    std::string textAboutDebug;  // debug mode on
};

// The table's texts for the language code; nothing for a code other than 1, 2, 4 or 8.
std::optional<UiTexts> uiTextsFor(int code);

// The monitor's language (uiLanguage) and its texts (uiTexts). The UI thread changes them; the
// keeper, screenshot and IPC threads read them at any moment, so the texts are swapped whole.
class UiLanguage {
  public:
    UiLanguage(); // Traditional Chinese

    int code() const noexcept { return code_.load(); }
    // The current texts; never null.
    std::shared_ptr<const UiTexts> texts() const { return texts_.load(); }

    // Fills the texts for code(); a code other than 1, 2, 4 or 8 leaves them as they are.
    void loadUiTexts();
    // Sets the code from the first line of the language file: exactly "Traditional Chinese",
    // "Simplified Chinese", "English" or "Japanese"; a file that cannot be opened gives 1, any
    // other line leaves the code as it is.
    void readCurrentLanguage(const std::string& file);
    // Writes the code's name as one line ("Traditional Chinese" for an unknown code); failures
    // are ignored.
    void writeCurrentLanguage(const std::string& file) const;
    // The language menu command: sets the code, writes the file, loads the texts, and gives the
    // balloon text: textSwitchTo and the label entry, both in the new language.
    std::string switchLanguage(int code, std::string UiTexts::*label, const std::string& file);

  private:
    std::atomic<int> code_{tradChinese};
    std::atomic<std::shared_ptr<const UiTexts>> texts_;
};

// The "Language: " line's value for a locale name (letter case ignored): Windows names by their
// words ("chinese" with "simplified", "chinese", "english", "ja..."), POSIX names by language and
// territory (zh_CN, zh_SG and zh_Hans simplified; other zh traditional; en; ja). Nothing for any
// other name (the default line).
std::optional<std::string> languageOfLocale(const std::string& localeName);

// Writes "Detect language: <name>" and "Language: <value>" (or "Language (default): " +
// "Language_English") for the user's locale; a locale the system cannot build counts as "C".
void logSystemLanguage();

} // namespace quillar::monitor
