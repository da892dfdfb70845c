// The log calls: "[prefix][Kind] title" followed by the text, at level 5, while switched on.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log.h"

namespace quillar {

// Starts off, so nothing is logged until it is set. Being on is not enough: writeLog still drops a
// line whose level is above the configured one.
std::atomic<bool> logEnabled{false};

namespace {

// Shared by all kinds, so with a configured level of 4 even logError writes nothing. The line's
// own tag is [DEBUG] for errors too; only the kind text tells them apart.
constexpr int callLevel = 5;
// Holds 63 characters and the terminator; setLogPrefix cuts a longer name.
constexpr std::size_t prefixRoom = 64;

struct Prefix {
    std::mutex guard;
    char text[prefixRoom] = "";
};

// Never deleted, so a thread that logs while the process ends still finds a live mutex.
Prefix& prefix() {
    static Prefix* state = new Prefix;
    return *state;
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool toUtf8(const char16_t* text, std::string& out) {
    for (; *text; ++text) {
        std::uint32_t code = *text;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // Reading one unit ahead stays inside the text: at its end this is the terminator,
            // which fails the range test below.
            const std::uint32_t low = text[1];
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
            // written below as F0 9F 98 80.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low half, which the next pass would otherwise reject as unpaired.
            ++text;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return true;
}

void writeCall(const char* kind, const char* title, const char* text) {
    if (!logEnabled.load())
        return;
    char currentPrefix[prefixRoom];
    {
        // The lock covers only the copy, so a slow file write never holds up setLogPrefix.
        std::lock_guard lock(prefix().guard);
        std::memcpy(currentPrefix, prefix().text, prefixRoom);
    }
    // The message head "[prefix]kind title" is formatted straight into the line, so a log call
    // needs no allocation of its own.
    writeLog(callLevel, "[%s]%s %s%s", currentPrefix, kind, title ? title : "", text ? text : "");
}

void writeNumber(const char* kind, const char* title, std::int32_t number) {
    // The longest value, -2147483648, needs 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    writeCall(kind, title, text);
}

} // namespace

void setLogPrefix(const char* name) {
    std::lock_guard lock(prefix().guard);
    // A null name clears the prefix, and lines then begin with "[]".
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
    // writeCall tests the switch again; testing here saves the conversion while logging is off.
    if (!logEnabled.load())
        return;
    std::string converted;
    try {
        // toUtf8 may have appended characters before it met a bad surrogate. Clearing drops them,
        // so the line keeps its title and has no text.
        if (!text || !toUtf8(text, converted))
            converted.clear();
    } catch (const std::bad_alloc&) {
        converted.clear();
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
    // A long file path is cut to fit, and the line number at the end is lost first.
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
    // Each writeLog call locks for itself, so another thread's line may fall between these two.
    writeLog(callLevel, "[%s][Error] %s%s", currentPrefix, "Memory allocate fail at file: ",
             file ? file : "");
    writeLog(callLevel, "[%s][Error] %s%d", currentPrefix, "Memory allocate fail at line: ", line);
}

} // namespace quillar
