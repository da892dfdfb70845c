// The log calls: "[prefix][Kind] title" followed by the text, at level 5, while switched on.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/utf.h"
#include "log/log.h"

namespace quillar {

std::atomic<bool> logEnabled{false};

namespace {

constexpr int callLevel = 5;
constexpr std::size_t prefixRoom = 64;

struct Prefix {
    std::mutex guard;
    char text[prefixRoom] = "";
};

Prefix& prefix() {
    static Prefix* state = new Prefix;
    return *state;
}

void writeCall(const char* kind, const char* title, const char* text) {
    if (!logEnabled.load())
        return;
    char currentPrefix[prefixRoom];
    {
        std::lock_guard lock(prefix().guard);
        std::memcpy(currentPrefix, prefix().text, prefixRoom);
    }
    // The message head "[prefix]kind title" is formatted straight into the line, so a log call
    // needs no allocation of its own.
    const char* shown = text ? text : "";
    const std::size_t length = std::strlen(shown);
    if (length <= longestLoggedText) {
        writeLog(callLevel, "[%s]%s %s%s", currentPrefix, kind, title ? title : "", shown);
        return;
    }
    // A long text is cut, never inside a UTF-8 sequence, and its whole length noted.
    std::size_t cut = longestLoggedText;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
        --cut;
    writeLog(callLevel, "[%s]%s %s%.*s... (%zu bytes)", currentPrefix, kind, title ? title : "",
             static_cast<int>(cut), shown, length);
}

void writeNumber(const char* kind, const char* title, std::int32_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    writeCall(kind, title, text);
}

} // namespace

void setLogPrefix(const char* name) {
    std::lock_guard lock(prefix().guard);
    std::snprintf(prefix().text, prefixRoom, "%s", name ? name : "");
}

const char* logPrefix() {
    return prefix().text;
}

void logNormal(const char* title, const char* text) {
    writeCall("[Normal]", title, text);
}

void logNormalInt(const char* title, std::int32_t number) {
    writeNumber("[Normal]", title, number);
}

void logNormalWide(const char* title, const char16_t* text) {
    if (!logEnabled.load())
        return;
    std::string converted;
    try {
        if (text)
            converted = utf16ToUtf8(text).value_or(std::string());
    } catch (const std::bad_alloc&) {
        converted.clear(); // the line goes out with an empty text
    }
    writeCall("[Normal]", title, converted.c_str());
}

void logWarning(const char* title, const char* text) {
    writeCall("[Warning]", title, text);
}

void logWarningInt(const char* title, std::int32_t number) {
    writeNumber("[Warning]", title, number);
}

void logError(const char* title, const char* text) {
    writeCall("[Error]", title, text);
}

void logErrorInt(const char* title, std::int32_t number) {
    writeNumber("[Error]", title, number);
}

void logNullParameter(const char* name, const char* file, int line) {
    if (!logEnabled.load())
        return;
    char text[512];
    std::snprintf(text, sizeof text, "Parameter %s is null at %s %d", name ? name : "",
                  file ? file : "", line);
    logWarning("", text);
}

// Written without building a head, so that it still works when memory has run out.
void logAllocationFailure(const char* file, int line) {
    if (!logEnabled.load())
        return;
    char currentPrefix[prefixRoom];
    {
        std::lock_guard lock(prefix().guard);
        std::memcpy(currentPrefix, prefix().text, prefixRoom);
    }
    writeLog(callLevel, "[%s][Error] %s%s", currentPrefix,
             "Memory allocate fail at file: ", file ? file : "");
    writeLog(callLevel, "[%s][Error] %s%d", currentPrefix, "Memory allocate fail at line: ", line);
}

} // namespace quillar
