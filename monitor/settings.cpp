// The monitor's settings file and the text of the log ini file that debug mode writes.
#include "settings.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "log/log.h"
#include "platform/files/files.h"

namespace quillar::monitor {

namespace {

// Longest text a log ini file may hold.
constexpr std::size_t logIniRoom = 511;

struct SettingKey {
    std::string_view name;
    std::atomic<bool> MonitorSettings::*value;
};
// In the order the file is read and written.
constexpr std::array<SettingKey, 3> settingKeys{{
    {"isScreenShot", &MonitorSettings::isScreenShot},
    {"silentmode", &MonitorSettings::silentmode},
    {"autocheckupdate", &MonitorSettings::autocheckupdate},
}};

std::string logIniFor(const std::string& folder) {
    return "[KORVENTAQuillar]\nLog File=" + folder + "/QuillarLog/KORVENTAQuillar.txt\nLog Level=5";
}

// A folder the ini can name: not empty, and without a line end that would start a line of its
// own in the ini.
bool usableFolder(const std::string& folder) {
    return !folder.empty() && folder.find_first_of("\r\n") == std::string::npos;
}

} // namespace

void loadSettings(MonitorSettings& settings, const std::string& file) {
    guardAllocation([&] {
        // A missing key is taken at its default, in memory as in the rewritten file, so that a
        // second load gives what the first gave whatever the object held before.
        const MonitorSettings defaults;
        const std::optional<std::string> text = platform::readFileStart(file, settingsFileLimit);
        if (!text || text->empty()) {
            for (const SettingKey& key : settingKeys)
                (settings.*key.value).store((defaults.*key.value).load());
            saveSettings(defaults, file);
            return;
        }
        // The file is rewritten with the keys read so far and the defaults of the others, as
        // the monitor always did; a key read after a rewrite is therefore kept in memory only.
        MonitorSettings known;
        for (const SettingKey& key : settingKeys) {
            const std::string name(key.name);
            bool value = (defaults.*key.value).load();
            if (text->find(name + "=false") != std::string::npos) {
                value = false;
            } else if (text->find(name + "=true") != std::string::npos) {
                value = true;
            } else {
                (settings.*key.value).store(value);
                saveSettings(known, file);
                continue;
            }
            (known.*key.value).store(value);
            (settings.*key.value).store(value);
        }
    });
}

void saveSettings(const MonitorSettings& settings, const std::string& file) {
    guardAllocation([&] {
        std::string text;
        for (const SettingKey& key : settingKeys) {
            text += key.name;
            text += (settings.*key.value).load() ? "=true\n" : "=false\n";
        }
        platform::replacePrivateFile(file, text);
    });
}

std::string logIniText(const std::string& desktopFolder, const std::string& stateFolder) {
    return guardAllocation(
        [&] {
            // Rather than cut a path, which would send the log somewhere else, a desktop path too
            // long for the ini gives way to the state folder; when neither fits (or neither is
            // given) the text is empty and no ini is to be written.
            for (const std::string* folder : {&desktopFolder, &stateFolder}) {
                if (!usableFolder(*folder))
                    continue;
                std::string text = logIniFor(*folder);
                if (text.size() <= logIniRoom)
                    return text;
            }
            return std::string();
        },
        std::string());
}

} // namespace quillar::monitor
