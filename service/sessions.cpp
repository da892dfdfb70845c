// The session table: slot choice and eviction, release, and the session area on disk.
#include "sessions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/file_endings.h"
#include "call_watch.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "platform/system/clock.h"
#include "program/log_setup.h"
#include "session_work.h"
#include "toolbox/files.h"
#include "toolbox/random.h"
#include "value_store.h"
#include "version.h"

namespace quillar::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* sessionModuleName = "QuillarSession";
constexpr std::size_t folderPathLimit = 260;

struct SessionTable {
    std::array<SessionSlot, sessionSlots> slots;
    std::array<std::uint64_t, sessionSlots> sequence{};
    std::uint64_t counter = 0;
    std::string executePath;
    std::string copyPath;

    SessionTable() { sequence.fill(freeSequence); }
};

// Never destroyed: adapters are released by releaseAllSessions, not while the process ends.
SessionTable& table() {
    static SessionTable* instance = new SessionTable;
    return *instance;
}

std::int64_t currentTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::now().time_since_epoch())
        .count();
}

// Draws of a new session id before giving up; only a broken random source makes them clash.
constexpr int maxIdDraws = 8;

bool validIndex(int index) {
    return index >= 0 && index < sessionSlots;
}

std::atomic<SessionIdSource>& idSource() {
    static std::atomic<SessionIdSource> source{nullptr};
    return source;
}

// The slot holding the id for any origin; -1 when none does.
int slotWithId(const std::string& id) {
    for (int index = 0; index < sessionSlots; ++index)
        if (table().slots[static_cast<std::size_t>(index)].sessionId == id)
            return index;
    return -1;
}

// The session of the smallest creation number among those the test accepts; -1 when none.
template <typename Test> int oldestWhere(Test accepts) {
    int oldest = -1;
    std::uint64_t best = freeSequence;
    for (int index = 0; index < sessionSlots; ++index) {
        const std::uint64_t number = table().sequence[static_cast<std::size_t>(index)];
        if (number != freeSequence && number < best &&
            accepts(table().slots[static_cast<std::size_t>(index)], index)) {
            best = number;
            oldest = index;
        }
    }
    return oldest;
}

void releaseEverySession() {
    for (int index = findOldestSession(); index != -1; index = findOldestSession()) {
        logNormalInt("Release session index: ", index);
        releaseSession(index);
        table().sequence[static_cast<std::size_t>(index)] = freeSequence;
    }
}

// Library files left directly in the copy path by older versions.
void removeLooseLibraries(const std::string& copyPath) {
    std::error_code error;
    for (fs::directory_iterator it(platform::pathFromUtf8(copyPath), error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().extension() == librarySuffix && it->is_regular_file(ignored))
            fs::remove(it->path(), ignored);
    }
}

// The end of a slot's adapter, on the slot's work (or at the stop, when no work runs).
void endAdapter(int index);

// Stops the session work, then frees every slot and ends every adapter no call is in.
bool endEverySession() {
    // A call that waits for an event is asked to end (again while the stop waits: one may have
    // begun meanwhile); one waiting for the person answers once its dialog program is gone.
    cancelAllCalls();
    const bool ended = stopSessionWork(std::chrono::steady_clock::now() + stopCallsBudget, [] {
        cancelAllCalls();
        platform::endChildProcesses();
    });
    if (!ended)
        logWarning("[QuillarFinal] ", "Adapter calls still running, their adapters stay loaded");
    const std::lock_guard lock(dispatchLock());
    releaseEverySession();
    for (int index = 0; index < sessionSlots; ++index)
        if (table().slots[static_cast<std::size_t>(index)].adapter && !slotHasWork(index))
            endAdapter(index);
    if (!table().copyPath.empty())
        removeLooseLibraries(table().copyPath);
    return ended;
}

void endAdapter(int index) {
    std::optional<LoadedAdapter>& adapter = table().slots[static_cast<std::size_t>(index)].adapter;
    if (adapter)
        adapter.reset(); // its end notifies, unloads and deletes the session's copy
    else
        logReleaseWithoutLibrary();
}

} // namespace

std::mutex& dispatchLock() {
    static std::mutex lock;
    return lock;
}

SessionSlot& sessionSlot(int index) {
    return table().slots.at(static_cast<std::size_t>(index));
}
const std::string& sessionExecutePath() {
    return table().executePath;
}
const std::string& sessionCopyPath() {
    return table().copyPath;
}
std::uint64_t sessionSequence(int index) {
    return validIndex(index) ? table().sequence[static_cast<std::size_t>(index)] : freeSequence;
}

std::string slotFolder(int index) {
    return table().copyPath + platform::pathSeparator + "Tempfile" + platform::pathSeparator +
           "Session_" + std::to_string(index);
}

bool initSessionArea(const std::string& executePath, const std::string& copyPath) {
    setLog(sessionModuleName);
    SessionTable& state = table();
    // A second preparation (a restart inside one process) must not leak loaded adapters.
    endEverySession();
    restartSessionWork();
    {
        const std::lock_guard lock(dispatchLock());
        state.executePath = executePath.substr(0, folderPathLimit);
        state.copyPath = copyPath.substr(0, folderPathLimit);
        state.counter = 0;
        state.sequence.fill(freeSequence);
    }
    if (!platform::makePrivateFolder(state.copyPath)) {
        logError("Create copy path: ", state.copyPath.c_str());
        return false;
    }
    resetValueStore();

    const std::string versionFile = state.copyPath + platform::pathSeparator + serviceVersionFile;
    const std::string versionText = std::string("Quillar version=") + serviceVersion;
    if (!writeTextFile(versionFile.c_str(), versionText.c_str()))
        logWarning("Write Quillar version: ", "Fail");

    std::error_code ignored;
    const std::string tempFolder = state.copyPath + platform::pathSeparator + "Tempfile";
    fs::remove_all(platform::pathFromUtf8(tempFolder), ignored);
    bool made = platform::makePrivateFolder(tempFolder);
    for (int index = 0; index < sessionSlots; ++index)
        made = platform::makePrivateFolder(slotFolder(index)) && made;
    return made;
}

void setSessionIdSourceForTesting(SessionIdSource source) {
    idSource().store(source);
}

std::string newSessionId() {
    for (int draw = 0; draw < maxIdDraws; ++draw) {
        const SessionIdSource source = idSource().load();
        std::string id = source != nullptr ? source() : makeRunId();
        const int clash = slotWithId(id);
        if (clash == -1)
            return id;
        logNormalInt("Session id collision index: ", clash);
    }
    logErrorInt("Generate new session id fail, draws: ", maxIdDraws);
    return {};
}

int findSession(const std::string& origin, const std::string& id) {
    if (id.empty())
        return -1;
    for (int index = 0; index < sessionSlots; ++index) {
        const SessionSlot& slot = table().slots[static_cast<std::size_t>(index)];
        if (slot.sessionId == id && slot.origin == origin)
            return index;
    }
    return -1;
}

int findOldestSession() {
    return oldestWhere([](const SessionSlot&, int) { return true; });
}

int findOldestSessionOf(const std::string& origin) {
    return oldestWhere([&](const SessionSlot& slot, int) { return slot.origin == origin; });
}

int busySessionsOf(const std::string& origin) {
    int busy = 0;
    for (int index = 0; index < sessionSlots; ++index) {
        const SessionSlot& slot = table().slots[static_cast<std::size_t>(index)];
        if (!slot.sessionId.empty() && slot.origin == origin && slotHasWork(index))
            ++busy;
    }
    return busy;
}

int takeSlot(std::string origin, std::string id) {
    SessionTable& state = table();
    int index = -1;
    // A free slot whose last adapter is still being ended comes after those that are done.
    for (int candidate = 0; candidate < sessionSlots; ++candidate) {
        if (state.slots[static_cast<std::size_t>(candidate)].sessionId.empty() &&
            (index == -1 || !slotHasWork(candidate))) {
            index = candidate;
            if (!slotHasWork(candidate))
                break;
        }
    }
    if (index == -1) {
        logWarning("Quillar slot is full, release the oldest one", "");
        // An origin that already holds half the table makes room among its own sessions, so
        // that one page cannot push every other page's sessions out.
        const int held = static_cast<int>(
            std::count_if(state.slots.begin(), state.slots.end(),
                          [&](const SessionSlot& slot) { return slot.origin == origin; }));
        // A session whose call is in flight stays: its page waits for the answer.
        const auto idle = [](int slot) { return !slotHasWork(slot); };
        if (held >= sessionSlots / 2) {
            logWarningInt("Origin holds sessions, release its own oldest: ", held);
            index = oldestWhere(
                [&](const SessionSlot& slot, int at) { return slot.origin == origin && idle(at); });
        } else {
            index = oldestWhere([&](const SessionSlot&, int at) { return idle(at); });
        }
        if (index == -1) {
            logWarning("Get the oldest SessionIndex fail", "");
            return -1;
        }
        releaseSession(index);
    }
    const auto position = static_cast<std::size_t>(index);
    state.sequence[position] = state.counter++;
    logNormalInt("Session index: ", index);
    SessionSlot& slot = state.slots[position];
    slot.sessionId = std::move(id);
    slot.origin = std::move(origin);
    slot.initTime = currentTime();
    logNormalInt("Init time: ", static_cast<std::int32_t>(slot.initTime & 0xFFFFFFFF));
    return index;
}

void releaseSession(int index) {
    logNormalInt("Release session index: ", index);
    if (!validIndex(index))
        return;
    SessionSlot& slot = table().slots[static_cast<std::size_t>(index)];
    if (slot.sessionId.empty())
        return;
    slot.browserMode = 0;
    logNormal("Release Session id: ", slot.sessionId.c_str());
    slot.sessionId.clear();
    slot.origin.clear();
    logNormal("Release AdapterName: ", slot.adapterName.c_str());
    slot.adapterName.clear();
    logNormal("Release Adapter Version: ", slot.adapterVersion.c_str());
    slot.adapterVersion.clear();
    logNormal("Release Installer Version: ",
              slot.installerVersion ? slot.installerVersion->c_str() : "");
    slot.installerVersion.reset();
    // A call in flight that waits for an event ends soon; its answer goes to its page.
    cancelSessionCall(index, table().sequence[static_cast<std::size_t>(index)]);
    // Behind the call in flight, if any; a stopped service ends the adapters itself.
    queueSessionWork(
        index,
        [index](bool cancelled) -> AfterWork {
            if (!cancelled)
                endAdapter(index);
            return {};
        },
        true);
    slot.initTime = 0;
    table().sequence[static_cast<std::size_t>(index)] = freeSequence;
}

bool releaseAllSessions() {
    logNormal("[QuillarFinal] ", "Start release all adapters");
    return endEverySession();
}

} // namespace quillar::service
