// The monitor's texts in its four languages, the language file and the locale's language line.
#include "ui_texts.h"

#include <array>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "log/log.h"
#include "platform/files/files.h"

namespace quillar::monitor {

namespace {

// Only the first line counts, and no language name comes near this length.
constexpr std::size_t languageFileRoom = 4096;

// The About templates' parts that read the same in every language.
constexpr std::string_view aboutComponents = "=InstallerVersion=";
constexpr std::string_view aboutPublisher = "Published by =Publisher=. \n";

// The parts of the About templates that are translated.
struct AboutParts {
    // Goes into the debug template alone, as does monitorLine.
    std::string_view versionLine;
    std::string_view monitorLine;
    // Closes both templates, so it is the one translated part that also shows with debug mode off.
    std::string_view certificateLine;
};

// Joins the parts in a fixed order: components, publisher and certificate for the normal text,
// with the version and monitor lines put in after the components for the debug text. The
// placeholders stay in the result as they are. Both fields are overwritten, which is why the
// tables leave them empty.
void fillAbout(UiTexts& texts, const AboutParts& parts) {
    texts.textAboutNormal = std::string(aboutComponents) + std::string(aboutPublisher) +
                            std::string(parts.certificateLine);
    texts.textAboutDebug = std::string(aboutComponents) + std::string(parts.versionLine) +
                           std::string(parts.monitorLine) + std::string(aboutPublisher) +
                           std::string(parts.certificateLine);
}

UiTexts englishTexts() {
    // Designated initialisers must follow the order in which UiTexts declares its fields, here and
    // in the other three tables. A field left out would compile and show as an empty text, so a
    // new field needs a line in each table.
    UiTexts texts{
        .textStart = "Start",
        .textStop = "Stop",
        .textRestart = "Restart",
        .textLanguage = "Language",
        .textTradChinese = "TradChinese",
        .textEnglish = "English",
        .textJapanese = "Japanese",
        .textSimpChinese = "SimpChinese",
        .textSystemHint = "System hint",
        .textAbout = "About",
        .textScreenshots = "Screenshots",
        .textDebugOff = "Turn off debug mode",
        .textDebugOn = "Turn on debug mode",
        .textQuit = "Quit",
        .textTurnedOn = "turned on",
        .textTurnedOff = "turned off",
        .textAlreadyRestarted = "already restarted",
        .textSwitchTo = "Switch to ",
        .textScreenshotDone = "Output ==FileName== to desktop success",
        .textVersion = "Version:",
        .textAutoCheckUpdate = "Automatically check for updates",
        .textCheckUpdate = "Check for updates",
        .textLatestVersion = "It is the latest version",
        .textNewVersion = "New version detected. Would you like to update?",
        .textRunAtStartup = "Run at startup",
        .textRestartAdmin = "Restart(Administrator)",
        .textAllQuit = "All quit",
        .textStartLogging = "Start logging",
        .textStopLogging = "Stop logging",
        .textLog = "Log",
        .textInstalledComponent = "Installed component:\n",
        .textClearTemp = "Clear temporary data",
        .textAboutNormal = {},
        .textAboutDebug = {},
    };
    // The three parts are given by position: version line, monitor line, certificate line. All are
    // string views, so a swapped pair would compile and only show in the About text.
    fillAbout(texts, {"=QuillarName= program version: =ServerVersion= \n",
                      "Monitor version: =MonitorVersion= \n",
                      "SSL Certificate valid from =CertNotBefore= to =CertNotAfter=\n"});
    return texts;
}

// Besides serving code 1, this table fills a new UiLanguage, so these texts show until another
// language is loaded.
UiTexts tradChineseTexts() {
    UiTexts texts{
        .textStart = "啟動",
        .textStop = "停止",
        .textRestart = "重新啟動",
        .textLanguage = "語言",
        .textTradChinese = "繁體中文",
        .textEnglish = "英文",
        .textJapanese = "日文",
        .textSimpChinese = "簡體中文",
        .textSystemHint = "系統提示",
        .textAbout = "關於",
        .textScreenshots = "螢幕截圖",
        .textDebugOff = "關閉除錯模式",
        .textDebugOn = "開啟除錯模式",
        .textQuit = "離開",
        .textTurnedOn = "已啟動",
        .textTurnedOff = "已關閉",
        .textAlreadyRestarted = "已重新啟動",
        .textSwitchTo = "切換至",
        .textScreenshotDone = "已成功輸出 ==FileName== 至桌面",
        .textVersion = "版本：",
        .textAutoCheckUpdate = "自動檢查更新",
        .textCheckUpdate = "檢查更新",
        .textLatestVersion = "目前為最新版本",
        .textNewVersion = "偵測到新版本，請問要更新嗎?",
        .textRunAtStartup = "開機時自動啟動",
        .textRestartAdmin = "重新啟動(系統管理員)",
        .textAllQuit = "全部離開",
        .textStartLogging = "開啟記錄功能",
        .textStopLogging = "關閉記錄功能",
        .textLog = "紀錄",
        .textInstalledComponent = "已安裝元件：\n",
        .textClearTemp = "清除暫存資料",
        .textAboutNormal = {},
        .textAboutDebug = {},
    };
    fillAbout(texts,
              {"=QuillarName= 主程式版本：=ServerVersion= \n", "Monitor 版本：=MonitorVersion= \n",
               "SSL憑證有效期自 =CertNotBefore= 到 =CertNotAfter=\n"});
    return texts;
}

UiTexts simpChineseTexts() {
    UiTexts texts{
        .textStart = "启动",
        .textStop = "停止",
        .textRestart = "重新启动",
        .textLanguage = "語言",
        .textTradChinese = "繁体中文",
        .textEnglish = "英文",
        .textJapanese = "日文",
        .textSimpChinese = "简体中文",
        .textSystemHint = "系统提示",
        .textAbout = "关于",
        .textScreenshots = "萤幕截图",
        .textDebugOff = "关闭除错模式",
        .textDebugOn = "开启除错模式",
        .textQuit = "退出",
        .textTurnedOn = "已启动",
        .textTurnedOff = "已关闭",
        .textAlreadyRestarted = "已重新启动",
        .textSwitchTo = "切换至",
        .textScreenshotDone = "已成功輸出 ==FileName== 至桌面",
        .textVersion = "版本：",
        .textAutoCheckUpdate = "自动检查更新",
        .textCheckUpdate = "检查更新",
        .textLatestVersion = "目前为最新版本",
        .textNewVersion = "侦测到新版本，请问要更新吗?",
        .textRunAtStartup = "开机时自动启动",
        .textRestartAdmin = "重新启动(系统管理员)",
        .textAllQuit = "全部退出",
        .textStartLogging = "开启记录功能",
        .textStopLogging = "关闭记录功能",
        .textLog = "纪录",
        .textInstalledComponent = "已安装元件：\n",
        .textClearTemp = "清除暂存资料",
        .textAboutNormal = {},
        .textAboutDebug = {},
    };
    // A translation may move the words around a placeholder but must keep its spelling, equals
    // signs included, since the placeholder is part of the template and not of the language.
    fillAbout(texts,
              {"=QuillarName= 主程式版本：=ServerVersion= \n", "Monitor 版本：=MonitorVersion= \n",
               "SSL凭证有效期自 =CertNotBefore= 到 =CertNotAfter=\n"});
    return texts;
}

UiTexts japaneseTexts() {
    UiTexts texts{
        .textStart = "起動する",
        .textStop = "停止する",
        .textRestart = "再起動する",
        .textLanguage = "語言",
        .textTradChinese = "繁体字中国語",
        .textEnglish = "英語",
        .textJapanese = "日本語",
        .textSimpChinese = "簡体字中国語",
        .textSystemHint = "システムメッセージ",
        .textAbout = "バージョン情報",
        .textScreenshots = "スクリーンショット",
        .textDebugOff = "デバッグモードを停止する",
        .textDebugOn = "デバッグモードを起動する",
        .textQuit = "中止",
        .textTurnedOn = "起動している",
        .textTurnedOff = "停止している",
        .textAlreadyRestarted = "再起動している",
        .textSwitchTo = "に切り替え",
        .textScreenshotDone = "デスクトップに ==FileName== を出力完了",
        .textVersion = "バージョン：",
        .textAutoCheckUpdate = "アップデートを確認(自動)",
        .textCheckUpdate = "アップデートを確認する",
        .textLatestVersion = "現在の最新バージョン",
        .textNewVersion = "新しいバージョンが検出されました。更新しますか？",
        .textRunAtStartup = "起動時に自動的に実行する",
        .textRestartAdmin = "再起動する(システム管理者)",
        .textAllQuit = "全部中止",
        .textStartLogging = "ログ機能を起動する",
        .textStopLogging = "ログ機能を停止する",
        .textLog = "ログ",
        .textInstalledComponent = "インストールされているメンバー：\n",
        .textClearTemp = "一時的なデータを消去する",
        .textAboutNormal = {},
        .textAboutDebug = {},
    };
    fillAbout(texts, {"=QuillarName= プログラムバージョン：=ServerVersion= \n",
                      "Monitor バージョン：=MonitorVersion= \n",
                      "SSL証明書の有効期間 =CertNotBefore= から =CertNotAfter=\n"});
    return texts;
}

// The names the language file holds, by code.
struct LanguageName {
    // One of the codes 1, 2, 4 and 8, the same values that uiTextsFor() switches on.
    int code;
    // Compared whole and with letter case when the file is read, and written out unchanged.
    // Changing a name here means files already written with the old one no longer match.
    std::string_view name;
};
// Reading and writing share this table, so what one writes the other finds again. The first entry
// doubles as the fallback name for a code that is not listed, so the order matters there.
constexpr std::array<LanguageName, 4> languageNames{{{tradChinese, "Traditional Chinese"},
                                                     {simpChinese, "Simplified Chinese"},
                                                     {english, "English"},
                                                     {japanese, "Japanese"}}};

// The first line without its LF or CR LF end.
std::string_view firstLine(std::string_view text) {
    // Without a line feed, find() gives npos and substr() takes the whole text, so a file with no
    // line end still yields its line.
    std::string_view line = text.substr(0, text.find('\n'));
    // The line is shorter than the text only when a line feed was found, so a carriage return is
    // dropped only as part of a CR LF pair. "English\r\n" gives "English", while "English\r" keeps
    // its last character and matches no language name.
    if (line.size() < text.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// The language of a POSIX locale name "language[_Script][_TERRITORY][.codeset][@modifier]"
// (already in lower case); "-" is taken as a separator too, for names in the BCP 47 form.
std::optional<std::string> languageOfPosixName(std::string_view name) {
    // Cuts the codeset and the modifier at whichever comes first: "zh_tw.utf-8" becomes "zh_tw".
    // With neither present the name stays whole.
    name = name.substr(0, name.find_first_of(".@"));
    std::vector<std::string_view> parts;
    while (true) {
        // Splits the name at each separator, so "zh_hant_hk" gives "zh", "hant" and "hk". The
        // piece is stored before the test for the end, so parts has at least one element and
        // front() is valid even for an empty name.
        const std::size_t cut = name.find_first_of("_-");
        parts.push_back(name.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        name.remove_prefix(cut + 1);
    }
    const std::string_view language = parts.front();
    if (language == "zh") {
        // A named script decides; without one, the territories that write simplified characters.
        bool simplified = false;
        // Starts behind the language. A script returns at once, but a territory only sets the
        // flag, since a script may still follow it. "zh_hant_cn" is therefore traditional in spite
        // of "cn", and "zh_sg" is simplified.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "hans")
                return "Language_SimpChinese";
            if (parts[i] == "hant")
                return "Language_TradChinese";
            if (parts[i] == "cn" || parts[i] == "sg")
                simplified = true;
        }
        // Reached when no script was named; plain "zh", "zh_tw" and "zh_hk" all end as
        // traditional.
        return simplified ? "Language_SimpChinese" : "Language_TradChinese";
    }
    if (language == "en")
        return "Language_English";
    if (language == "ja")
        return "Language_Japan";
    // "c", "posix", an empty name or a language without a table end here, and logSystemLanguage()
    // then writes its default line.
    return std::nullopt;
}

// The part of a composite name ("lc_ctype=..;lc_messages=..;..", in lower case) that decides the
// language: LC_MESSAGES, the category of the texts a program shows, else LC_CTYPE.
std::string_view decidingPart(std::string_view name) {
    // Remembered rather than returned, because an LC_MESSAGES entry may come later in the name and
    // takes precedence. It stays empty when neither category is present, which
    // languageOfPosixName() answers with nothing.
    std::string_view ctype;
    while (!name.empty()) {
        const std::size_t cut = name.find(';');
        const std::string_view part = name.substr(0, cut);
        // The prefixes are in lower case, so the caller has to lower the name first. For
        // "lc_ctype=ja_jp.utf-8;lc_messages=en_us.utf-8" the result is "en_us.utf-8".
        if (part.starts_with("lc_messages="))
            return part.substr(std::string_view("lc_messages=").size());
        if (part.starts_with("lc_ctype="))
            ctype = part.substr(std::string_view("lc_ctype=").size());
        if (cut == std::string_view::npos)
            break;
        name.remove_prefix(cut + 1);
    }
    return ctype;
}

} // namespace

// Builds a new set of strings on each call; the caller owns it and can move from it.
std::optional<UiTexts> uiTextsFor(int code) {
    switch (code) {
    case tradChinese:
        return tradChineseTexts();
    case english:
        return englishTexts();
    case japanese:
        return japaneseTexts();
    case simpChinese:
        return simpChineseTexts();
    default:
        return std::nullopt;
    }
}

// Matches the starting value of code_, so code and texts agree from the start and texts() has a
// set to return before anything is loaded.
UiLanguage::UiLanguage() : texts_(std::make_shared<const UiTexts>(tradChineseTexts())) {}

void UiLanguage::loadUiTexts() {
    // The new set is built completely before the one atomic store publishes it. If building it
    // fails, the store is not reached and the old texts stay. Readers holding the old pointer keep
    // that set alive until they let go of it.
    guardAllocation([&] {
        if (std::optional<UiTexts> texts = uiTextsFor(code_.load()))
            texts_.store(std::make_shared<const UiTexts>(std::move(*texts)));
    });
}

// Changes the code alone. loadUiTexts() has to run afterwards for the texts to follow it.
void UiLanguage::readCurrentLanguage(const std::string& file) {
    guardAllocation([&] {
        const std::optional<std::string> text = platform::readFileStart(file, languageFileRoom);
        if (!text) {
            code_.store(tradChinese);
            return;
        }
        // The line is a view into text, so text must live until the comparison is done.
        const std::string_view line = firstLine(*text);
        for (const LanguageName& language : languageNames)
            if (line == language.name) {
                code_.store(language.code);
                // Leaves only the lambda, as does the return above; the names differ from each
                // other, so the first match is the only one.
                return;
            }
    });
}

void UiLanguage::writeCurrentLanguage(const std::string& file) const {
    // Read once, so the whole search compares against one value even if another thread changes the
    // code meanwhile.
    const int code = code_.load();
    std::string_view name = languageNames.front().name; // an unknown code is written as 1
    for (const LanguageName& language : languageNames)
        if (language.code == code)
            name = language.name;
    // The line feed written here is the one firstLine() takes off again when the file is read.
    guardAllocation([&] { platform::replacePrivateFile(file, std::string(name) + "\n"); });
}

std::string UiLanguage::switchLanguage(int code, std::string UiTexts::*label,
                                       const std::string& file) {
    // The code is stored first because the next two calls take no language argument and read it
    // from code_. In another order the file or the texts would still be those of the previous
    // language.
    code_.store(code);
    writeCurrentLanguage(file);
    loadUiTexts();
    // Holding the pointer keeps this set alive while the answer is put together, and makes both
    // halves come from the same language even if the texts are swapped in between.
    const std::shared_ptr<const UiTexts> texts = texts_.load();
    if (label == nullptr) {
        QUILLAR_LOG_NULL("label");
        return texts->textSwitchTo;
    }
    // The label picks a field of whichever set is current: code 2 with textEnglish gives "Switch
    // to " and "English", so "Switch to English". An empty string is the fallback when the text
    // cannot be built.
    return guardAllocation([&] { return texts->textSwitchTo + (*texts).*label; }, std::string());
}

std::optional<std::string> languageOfLocale(const std::string& localeName) {
    return guardAllocation(
        [&]() -> std::optional<std::string> {
            // The searches below are all written in lower case and depend on this copy.
            const std::string name = lowerAsciiCopy(localeName);
            // Windows names the language in words: "Chinese (Simplified)_China.936".
            if (name.find("chinese") != std::string::npos)
                return name.find("simplified") != std::string::npos ? "Language_SimpChinese"
                                                                    : "Language_TradChinese";
            if (name.find("english") != std::string::npos)
                return "Language_English";
            // The prefix covers the Windows form "japanese_japan.932" as well as the POSIX form
            // "ja_jp.utf-8".
            if (name.size() > 1 && name.starts_with("ja"))
                return "Language_Japan";
            // An equals sign marks a name that lists categories separately. The deciding category
            // is picked out first, as the POSIX parser would otherwise take "lc" for the language.
            if (name.find('=') != std::string::npos)
                return languageOfPosixName(decidingPart(name));
            return languageOfPosixName(name);
        },
        std::nullopt);
}

void logSystemLanguage() {
    guardAllocation([] {
        std::string name;
        try {
            // An empty name asks for the locale of the user's environment. The constructor throws
            // runtime_error when it cannot build that locale, which is caught so that start-up
            // goes on.
            name = std::locale("").name();
        } catch (const std::runtime_error&) {
            // LANG or LC_* names a locale this system does not have; the C library falls back
            // to "C" for it as well.
            name = "C";
            logWarning("Detect language: ", "the locale the environment names is not installed, "
                                            "using C");
        }
        logNormal("Detect language: ", lowerAsciiCopy(name).c_str());
        // The result is only logged; neither the monitor's language code nor its texts change
        // here. The name "C" has no language, so it leads to the default line.
        if (const std::optional<std::string> language = languageOfLocale(name))
            logNormal("Language: ", language->c_str());
        else
            logNormal("Language (default): ", "Language_English");
    });
}

} // namespace quillar::monitor
