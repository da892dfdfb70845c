// The log core: configuration from the ini file, the level test, the dated file names with
// their rollover number, and one appended line per call under a lock on the log file.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "log/log.h"
#include "log/testing.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "platform/system/clock.h"

namespace quillar {
namespace {

constexpr std::size_t maxPathLength = 127;
constexpr const char* defaultLogFile = "TavoLog.log";

struct Core {
    std::atomic<int> level{0};
    std::atomic<bool> configured{false};
    std::atomic<std::int32_t> maxSize{0};

    // Serialises the threads of this process; the lock on the log file serialises processes.
    std::mutex writers;
    std::string path; // empty: the default file, worked out when first needed
    int rollover = 0; // only grows, for the life of the process

    // The file name of the last line and what it was made from, so that a line of the same
    // day and number does not build it again.
    std::string lastName;
    int lastDate = -1;
    int lastNumber = -1;

    // The local calendar of the last whole second seen.
    long long lastSecond = -1;
    platform::LocalTime lastTime{};
};

// Never destroyed: threads may still log while the process ends.
Core& core() {
    static Core* state = new Core;
    return *state;
}

std::string cut(std::string text) {
    if (text.size() > maxPathLength)
        text.resize(maxPathLength);
    return text;
}

std::string defaultPath() {
    const std::string folder = platform::privateStatePath();
    return folder.empty() ? std::string() : cut(folder + platform::pathSeparator + defaultLogFile);
}

// Needs core().writers held.
const std::string& currentPath(Core& state) {
    if (state.path.empty())
        state.path = defaultPath();
    return state.path;
}

// Decimal number as the configuration writes it: leading blanks and a sign, digits up to the
// first other character, clamped to the 32-bit range; no digits give 0.
std::int32_t parseNumber(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
           *text == '\f')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<std::int32_t>(value);
}

const char* tagOf(int level) {
    switch (level) {
    case 1:
        return "[FATAL]";
    case 2:
        return "[ERROR]";
    case 3:
        return "[WARN ]";
    case 4:
        return "[INFO ]";
    default:
        // Above 5 only the "Log Enable" line can occur; it is as detailed as level 5.
        return level >= 5 ? "[DEBUG]" : "";
    }
}

// The dated file name: before the last "." of the path go the date and, once the number is
// above 0, "_<number>". A path without "." gets both at its end.
std::string fileNameFor(const std::string& path, const platform::LocalTime& t, int number) {
    char suffix[48];
    if (number > 0)
        std::snprintf(suffix, sizeof suffix, "_%04d%02d%02d_%d", t.year, t.month, t.day, number);
    else
        std::snprintf(suffix, sizeof suffix, "_%04d%02d%02d", t.year, t.month, t.day);
    const auto dot = path.rfind('.');
    if (dot == std::string::npos)
        return cut(path + suffix);
    return cut(path.substr(0, dot) + suffix + path.substr(dot));
}

// Needs core().writers held. The name of the file for this day and rollover number.
const std::string& fileName(Core& state, const platform::LocalTime& t) {
    const int date = (t.year * 100 + t.month) * 100 + t.day;
    if (date != state.lastDate || state.rollover != state.lastNumber) {
        state.lastName = fileNameFor(currentPath(state), t, state.rollover);
        state.lastDate = date;
        state.lastNumber = state.rollover;
    }
    return state.lastName;
}

// The highest rollover number of the day's files that exist in the log's folder; 0 when none.
int newestRollover(const std::string& path, const platform::LocalTime& t) {
    namespace fs = std::filesystem;
    const std::string first =
        platform::utf8FromPath(platform::pathFromUtf8(fileNameFor(path, t, 1)).filename());
    // The name up to the number, and what follows the number: "log_20261216_" and ".txt".
    const std::size_t numberAt = first.rfind("_1") + 1;
    const std::string head = first.substr(0, numberAt);
    const std::string tail = first.substr(numberAt + 1);
    int newest = 0;
    std::error_code error;
    for (fs::directory_iterator it(platform::pathFromUtf8(path).parent_path(), error), end;
         !error && it != end; it.increment(error)) {
        const std::string name = platform::utf8FromPath(it->path().filename());
        if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
            !name.ends_with(tail))
            continue;
        const std::string digits =
            name.substr(head.size(), name.size() - head.size() - tail.size());
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        newest = std::max(newest, std::stoi(digits));
    }
    return newest;
}

// Needs core().writers held. Appends the line to the current file; with a size limit, the
// rollover number first moves past every file that is over it. A file that is missing is made
// only when no newer file of the day exists: a writer that was idle while others moved on (and
// removed the file it last wrote) joins them instead of bringing an old number back. A line that
// cannot be written is lost.
void appendLine(Core& state, const platform::LocalTime& t, std::string_view line) {
    if (currentPath(state).empty()) // no home folder for the default file
        return;
    const std::int32_t limit = state.maxSize.load();
    for (;;) {
        platform::AppendResult result = platform::appendLocked(fileName(state, t), line, limit,
                                                               /*create=*/limit <= 0);
        if (result == platform::AppendResult::missing) {
            const int newest = newestRollover(currentPath(state), t);
            if (newest > state.rollover) {
                state.rollover = newest;
                continue;
            }
            result = platform::appendLocked(fileName(state, t), line, limit);
            // Another writer may have moved on and removed older files between the look and the
            // new file: a file made outside the day's kept ones goes again, and the line goes to
            // the newest file instead.
            const int after = newestRollover(currentPath(state), t);
            if (after - keptRolledFiles > state.rollover) {
                platform::removeFile(fileName(state, t));
                state.rollover = after;
                continue;
            }
        }
        if (result != platform::AppendResult::overLimit)
            return;
        if (state.rollover == INT_MAX)
            return;
        const std::string full = state.lastName;
        ++state.rollover;
        // A name cut before its number cannot move on; it keeps taking the lines.
        if (fileName(state, t) == full) {
            platform::appendLocked(full, line, 0);
            return;
        }
        // The day keeps the new file and the ones before it up to the kept count.
        if (state.rollover > keptRolledFiles)
            platform::removeFile(
                fileNameFor(currentPath(state), t, state.rollover - keptRolledFiles - 1));
    }
}

// Needs core().writers held. The local calendar of now, worked out once per second.
bool localNow(Core& state, platform::LocalTime& out) {
    using namespace std::chrono;
    const auto since = duration_cast<milliseconds>(platform::now().time_since_epoch()).count();
    const long long second = since >= 0 ? since / 1000 : (since - 999) / 1000;
    if (second != state.lastSecond) {
        if (!platform::toLocalTime(system_clock::time_point(seconds(second)), state.lastTime))
            return false;
        state.lastSecond = second;
    }
    out = state.lastTime;
    out.millisecond = static_cast<int>(since - second * 1000);
    return true;
}

// Writes value in exactly digits decimal places, zero-padded; returns the end.
char* putNumber(char* out, unsigned long value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// "%d-%02d-%02d %02d:%02d:%02d.%03lu %s [%05lu-%05lu] " written by hand: this runs for every
// line, and printf's parsing of the format cost more than the rest of the line together.
std::size_t formatHead(char* out, const platform::LocalTime& t, int level) {
    char* p = out;
    if (t.year >= 1000 && t.year <= 9999)
        p = putNumber(p, static_cast<unsigned long>(t.year), 4);
    else
        p += std::snprintf(p, 16, "%d", t.year);
    *p++ = '-';
    p = putNumber(p, static_cast<unsigned long>(t.month), 2);
    *p++ = '-';
    p = putNumber(p, static_cast<unsigned long>(t.day), 2);
    *p++ = ' ';
    p = putNumber(p, static_cast<unsigned long>(t.hour), 2);
    *p++ = ':';
    p = putNumber(p, static_cast<unsigned long>(t.minute), 2);
    *p++ = ':';
    p = putNumber(p, static_cast<unsigned long>(t.second), 2);
    *p++ = '.';
    p = putNumber(p, static_cast<unsigned long>(t.millisecond), 3);
    *p++ = ' ';
    const char* tag = tagOf(level);
    const std::size_t tagLength = std::strlen(tag);
    std::memcpy(p, tag, tagLength);
    p += tagLength;
    *p++ = ' ';
    *p++ = '[';
    p = putNumber(p, platform::processId() % 100000, 5);
    *p++ = '-';
    p = putNumber(p, platform::threadId() % 100000, 5);
    *p++ = ']';
    *p++ = ' ';
    return static_cast<std::size_t>(p - out);
}

__attribute__((format(printf, 1, 0))) std::string formatMessage(const char* format, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    std::string message;
    if (length < 0) {
        va_end(again);
        return message;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        message.assign(small, static_cast<std::size_t>(length));
    } else {
        message.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return message;
}

__attribute__((format(printf, 2, 0))) int writeLogV(int level, const char* format, va_list args) {
    Core& state = core();
    if (level > state.level.load())
        return logLevelTooHigh;
    try {
        std::lock_guard threads(state.writers);
        platform::LocalTime t{};
        if (!localNow(state, t))
            return 0; // no name can be formed: the line is lost
        // Most lines fit this buffer, so a line costs no allocation.
        char line[1024];
        const std::size_t head = formatHead(line, t, level);

        const std::size_t room = sizeof line - head - 1; // one byte for the line end
        va_list again;
        va_copy(again, args);
        const int messageLength = format ? std::vsnprintf(line + head, room + 1, format, args) : 0;
        if (messageLength >= 0 && static_cast<std::size_t>(messageLength) <= room) {
            const auto length = head + static_cast<std::size_t>(messageLength);
            line[length] = '\n';
            appendLine(state, t, std::string_view(line, length + 1));
        } else if (messageLength >= 0) {
            std::string longLine(line, head);
            longLine += formatMessage(format, again);
            longLine += '\n';
            appendLine(state, t, longLine);
        }
        va_end(again);
    } catch (...) {
        // No memory for the line: it is lost, like a line whose file cannot be opened.
    }
    return 0;
}

} // namespace

int writeLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = writeLogV(level, format, args);
    va_end(args);
    return result;
}

// Each line locks the file it is appended to, so there is no lasting lock object to obtain;
// the file name is worked out again for the next line.
void openLogMutex() {
    Core& state = core();
    std::lock_guard threads(state.writers);
    state.lastDate = -1;
    state.lastSecond = -1;
}

void resetLog() {
    Core& state = core();
    state.level = 0;
    state.configured = false;
    openLogMutex();
}

int initLog(const char* iniPath) {
    Core& state = core();
    if (state.configured.load())
        return logAlreadyConfigured;

    std::string used = iniPath ? iniPath : "";
    char value[128];
    if (iniPath && !std::strchr(iniPath, '/') && !std::strchr(iniPath, '\\')) {
        // A bare name: the system folder, then the home folder, then the private state folder.
        const std::string name = iniPath;
        const std::string home = platform::homePath();
        const std::string stateFolder = platform::privateStatePath();
        const std::string file = platform::pathSeparator + name;
        const std::string candidates[] = {platform::systemConfigPath() + file,
                                          home.empty() ? std::string() : home + file};
        used = stateFolder.empty() ? std::string() : stateFolder + file;
        for (const auto& candidate : candidates) {
            if (!candidate.empty() &&
                readLogIniValue("Log File", value, sizeof value, candidate.c_str()) == 0) {
                used = candidate;
                break;
            }
        }
    }
    const char* ini = iniPath ? used.c_str() : nullptr;

    const bool havePath = readLogIniValue("Log File", value, sizeof value, ini) == 0;
    {
        std::lock_guard threads(state.writers);
        state.path = havePath ? cut(value) : defaultPath();
    }

    char size[64];
    state.maxSize =
        readLogIniValue("Log MaxSize", size, sizeof size, ini) == 0 ? parseNumber(size) : 0;

    char level[16];
    const int status = readLogIniValue("Log Level", level, sizeof level, ini);
    if (status == 0) {
        const std::int32_t configuredLevel = parseNumber(level);
        state.level = configuredLevel;
        state.configured = true;
        writeLog(configuredLevel, "Log Enable '%s'", used.c_str());
    } else {
        state.level = 0;
    }
    openLogMutex();
    return status;
}

void resetLogStateForTesting() {
    Core& state = core();
    state.level = 0;
    state.configured = false;
    state.maxSize = 0;
    std::lock_guard threads(state.writers);
    state.path.clear();
    state.rollover = 0;
    state.lastDate = -1;
    state.lastSecond = -1;
    logEnabled = false;
    setLogPrefix("");
}

} // namespace quillar
