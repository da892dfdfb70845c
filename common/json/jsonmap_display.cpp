// The parameter log: every entry of a map, with secrets masked.
#include "json/jsonmap.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "log/log.h"

namespace quillar {

namespace {

// Reading a "%s_QuillarHide" flag can decrypt a parameter, and decrypting writes this log
// again; a page could chain that forever. The nested log is left out instead.
thread_local bool displaying = false;

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

std::string shownValue(const JsonMap* map, const QuillarJsonEntry& entry,
                       const std::string& title) {
    if (entry.value == nullptr)
        return entry.binaryData != nullptr ? "[binary_value]" : "[empty]";
    const std::string masked(std::strlen(entry.value), '*');
    const std::string lower = lowerAsciiCopy(title);
    if (lower == "quillar_share_secret: ")
        return masked;
    if (contains(lower, "quillar"))
        return entry.value;
    if (contains(lower, "pin") || contains(lower, "pw") || contains(lower, "pass"))
        return masked;
    if (getJsonMapBool(map, (std::string(entry.key) + "_QuillarHide").c_str()))
        return masked;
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
            logNormal(title.c_str(), shownValue(map, entry, title).c_str());
        }
        logNormal("= DISPLAY PARAMETER", " ===== end =====");
    });
    displaying = false;
}

} // namespace quillar
