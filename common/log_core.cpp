// The log core: configuration from the ini file, the level test, the dated file names with
// their rollover number, and one appended line per call under the folder lock.
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log.h"
#include "log_testing.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folder_lock.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace quillar {
namespace {

constexpr std::size_t maxPathLength = 127;
constexpr const char* defaultLogFile = "TavoLog.log";

struct Core {
    std::atomic<int> level{0};
    std::atomic<bool> configured{false};
    std::atomic<std::int32_t> maxSize{0};

    // Serialises the threads of this process; the folder lock serialises the processes.
    std::mutex writers;
    std::string path; // empty: the default file, worked out when first needed
    int rollover = 0; // only grows, for the life of the process
    std::string lockedFolder;
    platform::FolderLock folderLock;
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
    return folder.empty() ? std::string() : cut(folder + "/" + defaultLogFile);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Needs core().writers held.
const std::string& currentPath(Core& state) {
    if (state.path.empty())
        state.path = defaultPath();
    return state.path;
}

// Needs core().writers held. The lock belongs to the folder of the current log path.
void openFolderLock(Core& state) {
    const std::string folder = folderOf(currentPath(state));
    if (state.folderLock.valid() && folder == state.lockedFolder)
        return;
    state.folderLock = platform::FolderLock(folder);
    state.lockedFolder = folder;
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

// Needs core().writers held. Appends the line to the current file; with a size limit, the
// rollover number first moves past every file that is over it. A line that cannot be written
// is lost.
void appendLine(Core& state, const platform::LocalTime& t, const std::string& line) {
    if (currentPath(state).empty()) // no home folder for the default file
        return;
    std::string name = fileNameFor(currentPath(state), t, state.rollover);
    const std::int32_t limit = state.maxSize.load();
    if (limit <= 0) {
        platform::appendToFile(name, line);
        return;
    }
    while (platform::appendToFileWithin(name, line, limit) == platform::AppendResult::overLimit) {
        if (state.rollover == INT_MAX)
            return;
        ++state.rollover;
        std::string next = fileNameFor(currentPath(state), t, state.rollover);
        // A name cut before its number cannot move on; it keeps taking the lines.
        if (next == name) {
            platform::appendToFile(name, line);
            return;
        }
        name = std::move(next);
    }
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
        const std::string message = format ? formatMessage(format, args) : std::string();
        std::lock_guard threads(state.writers);
        openFolderLock(state);
        const bool locked = state.folderLock.lock();

        platform::LocalTime t{};
        if (platform::toLocalTime(platform::now(), t)) {
            char head[96];
            const int headLength = std::snprintf(
                head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03lu %s [%05lu-%05lu] ", t.year,
                t.month, t.day, t.hour, t.minute, t.second,
                static_cast<unsigned long>(t.millisecond), tagOf(level),
                static_cast<unsigned long>(platform::processId() % 100000),
                static_cast<unsigned long>(platform::threadId() % 100000));
            std::string line;
            line.reserve(static_cast<std::size_t>(headLength) + message.size() + 1);
            line.append(head, static_cast<std::size_t>(headLength)).append(message).append("\n");
            appendLine(state, t, line);
        }
        if (locked)
            state.folderLock.unlock();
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

void openLogMutex() {
    Core& state = core();
    std::lock_guard threads(state.writers);
    state.folderLock = platform::FolderLock();
    openFolderLock(state);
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
        const std::string candidates[] = {platform::systemConfigPath() + "/" + name,
                                          home.empty() ? std::string() : home + "/" + name};
        used = stateFolder.empty() ? std::string() : stateFolder + "/" + name;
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
    state.maxSize = readLogIniValue("Log MaxSize", size, sizeof size, ini) == 0 ? parseNumber(size) : 0;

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
    state.folderLock = platform::FolderLock();
    state.lockedFolder.clear();
    logEnabled = false;
    setLogPrefix("");
}

} // namespace quillar
