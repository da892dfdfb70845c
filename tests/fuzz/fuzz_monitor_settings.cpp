// Settings and language files of any content, and any locale name: the values read follow the
// file's first bytes, a rewritten file holds the values known at the rewrite, the language code
// follows the first line, and a locale gives one of the four languages or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "settings.h"
#include "ui_texts.h"

namespace fs = std::filesystem;

namespace {

// A private folder of this process for the files the inputs become.
const fs::path& sandbox() {
    static const fs::path* folder = [] {
        std::string pattern = (fs::temp_directory_path() / "quillar-fuzz-monitor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            __builtin_trap();
        auto* made = new fs::path(pattern);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(sandbox(), ignored);
        });
        return made;
    }();
    return *folder;
}

void writeAll(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

// What the settings loader must make of the text, from the rule itself.
bool expectedValue(std::string_view text, const std::string& key, bool fallback) {
    if (text.find(key + "=false") != std::string_view::npos)
        return false;
    if (text.find(key + "=true") != std::string_view::npos)
        return true;
    return fallback;
}

void fuzzSettings(std::string_view input) {
    using namespace quillar::monitor;
    const fs::path file = sandbox() / settingsFileName;
    writeAll(file, input);
    MonitorSettings settings;
    settings.isScreenShot = true;
    settings.silentmode = true;
    settings.autocheckupdate = false;
    loadSettings(settings, file.string());

    const std::string_view read = input.substr(0, settingsFileLimit);
    const struct {
        std::string name;
        bool fallback;
        bool value;
    } keys[] = {{"isScreenShot", false, settings.isScreenShot},
                {"silentmode", false, settings.silentmode},
                {"autocheckupdate", true, settings.autocheckupdate}};
    // The last rewrite holds the keys read before the last missing one, defaults after it.
    std::size_t lastMissing = 0;
    bool complete = true;
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        check(keys[i].value == expectedValue(read, keys[i].name, keys[i].fallback));
        if (read.find(keys[i].name + "=false") == std::string_view::npos &&
            read.find(keys[i].name + "=true") == std::string_view::npos) {
            lastMissing = i;
            complete = false;
        }
    }
    std::string expected;
    for (std::size_t i = 0; i < std::size(keys); ++i)
        expected += keys[i].name + (i < lastMissing ? (keys[i].value ? "=true\n" : "=false\n")
                                                    : (keys[i].fallback ? "=true\n" : "=false\n"));
    check(readAll(file) == (complete ? std::string(input) : expected));
}

void fuzzLanguage(std::string_view input) {
    using namespace quillar::monitor;
    const fs::path file = sandbox() / languageFileName;
    writeAll(file, input);
    UiLanguage language;
    language.readCurrentLanguage(file.string());

    std::string_view line = input.substr(0, input.find('\n'));
    if (line.size() < input.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    int expected = tradChinese;
    if (line == "English")
        expected = english;
    else if (line == "Japanese")
        expected = japanese;
    else if (line == "Simplified Chinese")
        expected = simpChinese;
    check(language.code() == expected);

    language.loadUiTexts();
    check(language.texts()->textStart == uiTextsFor(expected)->textStart);
    language.writeCurrentLanguage(file.string());
    UiLanguage reader;
    reader.readCurrentLanguage(file.string());
    check(reader.code() == expected);
}

void fuzzLocale(std::string_view input) {
    using quillar::monitor::languageOfLocale;
    const std::string name(input);
    const std::optional<std::string> language = languageOfLocale(name);
    check(!language || *language == "Language_SimpChinese" || *language == "Language_TradChinese" ||
          *language == "Language_English" || *language == "Language_Japan");
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    check(languageOfLocale(upper) == language);

    const std::string ini = quillar::monitor::logIniText(name, "/state");
    check(ini.size() <= 511 && (ini.empty() || ini.starts_with("[KORVENTAQuillar]\nLog File=")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzzSettings(input);
    fuzzLanguage(input);
    fuzzLocale(input);
    return 0;
}
