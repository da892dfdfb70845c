// Each program's log set-up (where the ini file is looked for) and the debug-mode switch.
#include "program/log_setup.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/stop_signal.h"
#include "log/log.h"
#include "platform/files/folders.h"
#include "platform/ipc/debug_event.h"
#include "toolbox/files.h"

namespace quillar {
namespace {

constexpr const char* iniName = "KORVENTAQuillar.ini";
constexpr const char* debugEventName = "KORVENTAQuillar_DEBUG_MODE";
constexpr auto watchRound = std::chrono::milliseconds(100);

struct EventState {
    std::mutex guard;
    std::shared_ptr<platform::DebugEvent> event;
    int error = 0;
};

EventState& debugEvent() {
    static EventState* state = new EventState;
    return *state;
}

std::shared_ptr<platform::DebugEvent> heldEvent() {
    std::lock_guard lock(debugEvent().guard);
    return debugEvent().event;
}

// The program folder, the system folder, then the user's temporary folder.
std::string findIniFile() {
    constexpr char separator = platform::pathSeparator;
    std::string candidates[3] = {platform::executePath() + separator + iniName,
                                 platform::systemConfigPath() + separator + iniName, ""};
    const std::string temp = getUserTempPath();
    if (!temp.empty())
        candidates[2] = temp.back() == separator ? temp + iniName : temp + separator + iniName;
    for (const auto& candidate : candidates)
        if (!candidate.empty() && fileExists(candidate.c_str()))
            return candidate;
    return {};
}

} // namespace

bool setLog(const char* prefixName) {
    if (logEnabled.load())
        return true;
    if (prefixName == nullptr) {
        QUILLAR_LOG_NULL("inputPrefixName");
        logEnabled = false;
        return false;
    }
    setLogPrefix(prefixName);

    const std::string found = findIniFile();
    const int status = initLog(found.empty() ? iniName : found.c_str());
    writeLog(5, "%s %d %s Compile Time : %s %s", __FILE__, __LINE__, "setLog", __DATE__, __TIME__);

    logEnabled = status == 0;
    if (logEnabled.load())
        logNormal("Log state: ", "Enable");
    return logEnabled.load();
}

void disableLog() {
    logNormal("Log state: ", "Disable");
    logEnabled = false;
    resetLog();
}

bool openDebugEvent(bool createIfMissing) {
    EventState& state = debugEvent();
    std::lock_guard lock(state.guard);
    if (state.event)
        return false;
    int error = 0;
    state.event = platform::openNamedEvent(debugEventName, createIfMissing, error);
    state.error = error;
    return state.event != nullptr;
}

int debugEventError() {
    std::lock_guard lock(debugEvent().guard);
    return debugEvent().error;
}

bool pulseDebugEvent() {
    const auto event = heldEvent();
    return event && event->pulse();
}

void closeDebugEvent() {
    std::lock_guard lock(debugEvent().guard);
    debugEvent().event.reset();
}

void debugModeWatcher(const StopSignal& stop, const char* prefixName, bool initialState) {
    bool state = initialState;
    while (!stop.isSet()) {
        const auto event = heldEvent();
        if (!event) {
            stop.waitFor(watchRound);
            continue;
        }
        if (!event->wait(static_cast<int>(watchRound.count())))
            continue;
        if (!state) {
            setLog(prefixName);
            state = true;
        } else {
            disableLog();
            state = false;
        }
    }
}

} // namespace quillar
