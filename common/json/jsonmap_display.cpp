// The parameter log: every entry of a map, with secrets masked.
#include "json/jsonmap.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/ascii.h"
#include "log/log.h"

namespace quillar {

namespace {

// Reading a "%s_QuillarHide" flag can decrypt a parameter, and decrypting writes this log
// again; a page could chain that forever. The nested log is left out instead.
thread_local bool displaying = false;

// Parts of a key's name, in lower case, that say its value is a secret.
constexpr std::string_view secretNameParts[] = {"pin",    "password",   "passwd", "otp",
                                                "token",  "secret",     "pw",     "pass",
                                                "privatekey", "challenge", "nonce"};
// Companion keys whose values are only flags ("true"), shown so that the log tells how a value
// was sent.
constexpr std::string_view flagSuffixes[] = {"_quillarencryptflag", "_quillarflag",
                                             "_quillarslashflag", "_quillarbase64flag",
                                             "_quillarhide"};

bool isFlagKey(std::string_view lowerKey) {
    return std::any_of(
        std::begin(flagSuffixes), std::end(flagSuffixes),
        [&](std::string_view suffix) { return lowerKey.ends_with(suffix); });
}

bool hasSecretName(std::string_view lowerKey) {
    return std::any_of(
        std::begin(secretNameParts), std::end(secretNameParts),
        [&](std::string_view part) { return lowerKey.find(part) != lowerKey.npos; });
}

// The value a page stores with setQuillarValue is the page's secret.
bool isStoredValue(const JsonMap* map, std::string_view lowerKey) {
    if (lowerKey != "value")
        return false;
    const std::optional<std::string> function = getJsonMapRawValue(map, "FunctionName");
    return function && equalsIgnoringCase(*function, "setQuillarValue");
}

std::string masked(std::size_t length) {
    return "*** (" + std::to_string(length) + " bytes)";
}

std::string shownValue(const JsonMap* map, const QuillarJsonEntry& entry) {
    if (entry.value == nullptr)
        return entry.binaryData != nullptr ? "[binary_value]" : "[empty]";
    const std::string lower = lowerAsciiCopy(entry.key);
    if (isFlagKey(lower))
        return entry.value;
    if (hasSecretName(lower) || isStoredValue(map, lower) ||
        getJsonMapBool(map, (std::string(entry.key) + "_QuillarHide").c_str()))
        return masked(std::strlen(entry.value));
    return entry.value;
}

} // namespace

void displayParameters(const JsonMap* map) {
    if (!logEnabled.load() || displaying)
        return;
    if (map == nullptr) {
        QUILLAR_LOG_NULL("inputQuillarJson");
        return;
    }
    displaying = true;
    guardAllocation([&] {
        logNormal("= DISPLAY PARAMETER", " ===== start =====");
        const int used = std::clamp(map->count, 0, QUILLAR_JSONMAP_CAPACITY);
        for (int i = 0; i < used; ++i) {
            const QuillarJsonEntry& entry = map->entries[i];
            if (entry.key == nullptr)
                continue;
            const std::string title = std::string(entry.key) + ": ";
            logNormal(title.c_str(), shownValue(map, entry).c_str());
        }
        logNormal("= DISPLAY PARAMETER", " ===== end =====");
    });
    displaying = false;
}

} // namespace quillar
