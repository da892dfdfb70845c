// The road of a request through the session layer: the caller's session, the service's own
// functions, and the adapter for everything else.
#include "dispatch.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "adapters.h"
#include "base/result_code.h"
#include "call_watch.h"
#include "log/log.h"
#include "path_table.h"
#include "platform/crash/crash_handler.h"
#include "session_work.h"
#include "sessions.h"
#include "top_windows.h"
#include "value_store.h"
#include "version.h"
#include "versions.h"
#include "json/jsonmap.h"

namespace quillar::service {
namespace {

bool isFunction(const std::string& name, const char* wanted) {
    return compareJsonKeys(name.c_str(), wanted) == 0;
}

bool isClose(const std::string& name) {
    return isFunction(name, "QuillarClose") || isFunction(name, "QuillarRelease");
}

bool isEcho(const std::string& name) {
    return isFunction(name, "QuillarEcho") || isFunction(name, "Echo");
}

// The error answer: everything built so far is dropped, only "result" remains.
void resetAnswer(JsonMapPtr& answer, const std::string& result, const char* file, int line) {
    logNormal("reset Quillar Json at file: ", file);
    logNormalInt("reset Quillar Json at line: ", line);
    answer.reset(newJsonMap());
    if (answer)
        setJsonMapValue(answer.get(), "result", result.c_str());
}

#define QUILLAR_RESET_ANSWER(answer, result) resetAnswer(answer, result, __FILE__, __LINE__)

void putVersions(JsonMap* answer, const SessionSlot& slot) {
    setJsonMapValue(answer, "ServerVersion", serviceVersion);
    setJsonMapValue(answer, "LibVersion", slot.adapterVersion.c_str());
    if (slot.installerVersion)
        setJsonMapValue(answer, "InstallerVersion", slot.installerVersion->c_str());
}

void logComponentResult(const JsonMap* request, const std::string& result) {
    std::string shown = result;
    if (getJsonMapBool(request, "hide_result"))
        shown.assign(result.size(), '*');
    logNormal(shown.find('\n') != std::string::npos ? " Component result:\n"
                                                    : " Component result: ",
              shown.c_str());
}

// A request on its way: what the session's thread needs once its turn comes.
struct Call {
    JsonMapPtr owned;       // the request, when the call owns it
    const JsonMap* request; // owned, or the caller's (who waits for the answer)
    std::string origin;
    std::string functionName;
    std::uint32_t processId = 0;
    int slot = -1;
    std::uint64_t generation = 0; // the slot's session the call is for
    std::shared_ptr<AnswerSink> sink;
    JsonMapPtr answer; // what the dispatcher put in already (the new session's id)
};

// Whether the call's session still holds its slot. Under the dispatch lock.
bool sessionLives(const Call& call) {
    return sessionSequence(call.slot) == call.generation;
}

// Ends the call's session unless it has ended already (a close, or room made for another).
void releaseIfLives(const Call& call) {
    const std::lock_guard lock(dispatchLock());
    if (sessionLives(call))
        releaseSession(call.slot);
}

// The adapter's answer to an ordinary call, on the slot's thread.
void callSessionAdapter(Call& call) {
    const JsonMap* request = call.request;
    int enforcing = 0; // 1: the service's windows, 2: every program's
    if (getJsonMapBool(request, "topuidetect")) {
        logNormal("Set top component UI: ", "Enable");
        enforcing = 1;
    } else if (getJsonMapBool(request, "topuialldetect")) {
        logNormal("Set top all system UI: ", "Enable");
        enforcing = 2;
    }
    if (enforcing != 0)
        startTopWindowEnforcement(call.processId, enforcing == 2);
    // Adapters read and write the request map in place; it stays the caller's. The adapter is
    // the slot's work's own: no other thread touches it now.
    std::optional<LoadedAdapter>& adapter = sessionSlot(call.slot).adapter;
    std::optional<std::string> result;
    if (adapter && adapter->canCancel()) {
        // Its session's close or its page's hang-up may end it early.
        const RunningCall running(call.slot, call.generation, *adapter, call.sink->pageSocket());
        result = adapter->call(const_cast<JsonMap*>(request), call.functionName.c_str());
    } else if (adapter) {
        result = adapter->call(const_cast<JsonMap*>(request), call.functionName.c_str());
    }
    if (enforcing != 0)
        stopTopWindowEnforcement(enforcing == 2);
    if (!result) {
        releaseIfLives(call);
        QUILLAR_RESET_ANSWER(call.answer, std::to_string(ResultCode::noEntryPoint));
        return;
    }
    logComponentResult(request, *result);
    setJsonMapValue(call.answer.get(), "result", result->c_str());
}

// Loads, unlocks and checks the adapter of a new session, on the slot's thread; then the call
// itself unless it was an Echo.
void loadSession(Call& call, const Component& component) {
    SessionSlot& session = sessionSlot(call.slot);
    int failed = 0;
    session.adapter = LoadedAdapter::load(sessionExecutePath(), slotFolder(call.slot),
                                          component.libraryFolder, component.componentName, failed);
    if (failed != 0) {
        releaseIfLives(call);
        QUILLAR_RESET_ANSWER(call.answer, std::to_string(failed));
        return;
    }
    const AdapterInit init = session.adapter->initialise(call.origin.c_str());
    switch (init.kind) {
    case AdapterInit::Kind::ready:
        break;
    case AdapterInit::Kind::passOn:
    case AdapterInit::Kind::code:
        releaseIfLives(call);
        QUILLAR_RESET_ANSWER(call.answer, init.text);
        return;
    case AdapterInit::Kind::noResult:
        releaseIfLives(call);
        return;
    }
    {
        const std::lock_guard lock(dispatchLock());
        if (!sessionLives(call)) {
            QUILLAR_RESET_ANSWER(call.answer, std::to_string(ResultCode::closedWhileWaiting));
            return;
        }
        session.adapterName = component.componentName;
        session.adapterVersion = init.version;
        if (const int tooOld = checkVersions(call.request, call.slot, call.answer.get());
            tooOld != 0) {
            QUILLAR_RESET_ANSWER(call.answer, std::to_string(tooOld));
            return;
        }
        putVersions(call.answer.get(), session);
        if (isEcho(call.functionName)) {
            session.browserMode = getJsonMapInt(call.request, "QuillarMode") == 1 ? 1 : 0;
            setJsonMapValue(call.answer.get(), "result", "0");
            return;
        }
    }
    callSessionAdapter(call);
}

// Hands the call to its slot's thread. The sink is deferred first; a queue that refuses it
// answers at once.
void queueCall(std::shared_ptr<Call> call, bool newSession, Component component = {}) {
    call->sink->defer();
    const int slot = call->slot;
    const QueueOutcome outcome = queueSessionWork(
        slot,
        [call, newSession, component = std::move(component)](bool cancelled) -> AfterWork {
            if (cancelled) {
                QUILLAR_RESET_ANSWER(call->answer, std::to_string(ResultCode::serviceStopping));
            } else if (newSession) {
                loadSession(*call, component);
            } else {
                bool lives = false;
                {
                    const std::lock_guard lock(dispatchLock());
                    lives = sessionLives(*call);
                }
                if (lives)
                    callSessionAdapter(*call);
                else
                    QUILLAR_RESET_ANSWER(call->answer,
                                         std::to_string(ResultCode::closedWhileWaiting));
            }
            // Sent once the slot is free again.
            return [call] { call->sink->answer(std::move(call->answer)); };
        },
        newSession);
    if (outcome == QueueOutcome::queued)
        return;
    const int code =
        outcome == QueueOutcome::full ? ResultCode::sessionBusy : ResultCode::serviceStopping;
    logWarningInt("Call not queued, result: ", code);
    if (newSession)
        releaseIfLives(*call);
    QUILLAR_RESET_ANSWER(call->answer, std::to_string(code));
    call->sink->answer(std::move(call->answer));
}

void setValue(const JsonMap* request, const char* origin, JsonMap* answer) {
    const std::optional<std::string> channel = getJsonMapValue(request, "channel");
    const std::optional<std::string> domains = getJsonMapValue(request, "domain_list");
    const int timeout = getJsonMapInt(request, "timeout");
    const std::optional<std::string> value = getJsonMapValue(request, "value");
    const int result = channel && domains && value ? storeValue(channel->c_str(), domains->c_str(),
                                                                timeout, value->c_str(), origin)
                                                   : ResultCode::badParameter;
    setJsonMapResult(answer, result);
}

void getValue(const JsonMap* request, const char* origin, JsonMap* answer) {
    const std::optional<std::string> channel = getJsonMapValue(request, "channel");
    if (!channel) {
        setJsonMapResult(answer, ResultCode::badParameter);
        return;
    }
    const std::optional<std::string> value = readValue(channel->c_str(), origin);
    if (!value) {
        setJsonMapResult(answer, ResultCode::unreadable);
        return;
    }
    setJsonMapValue(answer, "result", value->c_str());
}

// A request without a loaded session: resolve the component and take a slot; the load, unlock
// and check run on the slot's thread. False when answered here.
bool openSession(const std::shared_ptr<Call>& call, std::string id, Component& component) {
    JsonMapPtr& answer = call->answer;
    if (isClose(call->functionName) || isFunction(call->functionName, "QuillarForceRelease")) {
        logNormal("No specific adapter to release", "");
        return false;
    }
    if (const int refused = resolveComponent(call->request, component); refused != 0) {
        QUILLAR_RESET_ANSWER(answer, std::to_string(refused));
        return false;
    }
    // One page's sessions that all wait for the person leave the other half of the table free.
    if (const int busy = busySessionsOf(call->origin); busy >= sessionSlots / 2) {
        logWarningInt("Origin's sessions in calls: ", busy);
        QUILLAR_RESET_ANSWER(answer, std::to_string(ResultCode::serviceBusy));
        return false;
    }
    const int slot = takeSlot(call->origin, std::move(id));
    if (slot == -1) {
        QUILLAR_RESET_ANSWER(answer, std::to_string(ResultCode::serviceBusy));
        return false;
    }
    call->slot = slot;
    call->generation = sessionSequence(slot);
    return true;
}

// A request of a loaded session: the service's own functions here, the adapter's on its thread.
// False when answered here.
bool useSession(const std::shared_ptr<Call>& call, int slot) {
    const std::string& functionName = call->functionName;
    JsonMap* answer = call->answer.get();
    logNormal("Find the loaded adapter", "");
    if (isFunction(functionName, "QuillarForceRelease")) {
        logNormal("Force release: ", "Active");
        releaseSession(slot);
    } else if (isClose(functionName)) {
        if (sessionSlot(slot).browserMode == 0)
            releaseSession(slot);
        else
            logNormal("[Browser mode] Skip release process", "");
    } else if (isFunction(functionName, "setQuillarValue")) {
        setValue(call->request, call->origin.c_str(), answer);
    } else if (isFunction(functionName, "getQuillarValue")) {
        getValue(call->request, call->origin.c_str(), answer);
    } else if (isEcho(functionName)) {
        logNormal("Browser mode: ", "Active");
        putVersions(answer, sessionSlot(slot));
        setJsonMapValue(answer, "result", "0");
    } else if (!slotHasWork(slot) && busySessionsOf(call->origin) >= sessionSlots / 2) {
        logWarning("Origin's sessions in calls fill half the table: ", call->origin.c_str());
        QUILLAR_RESET_ANSWER(call->answer, std::to_string(ResultCode::serviceBusy));
    } else {
        call->slot = slot;
        call->generation = sessionSequence(slot);
        return true;
    }
    return false;
}

} // namespace

namespace {

// owned is null when the request stays the caller's (who waits for the answer).
void dispatchCall(std::uint32_t processId, JsonMapPtr owned, const JsonMap* request,
                  std::string origin, std::shared_ptr<AnswerSink> sink) {
    auto call = std::make_shared<Call>();
    call->request = request;
    call->owned = std::move(owned);
    call->origin = std::move(origin);
    call->processId = processId;
    call->sink = std::move(sink);
    call->answer.reset(newJsonMap());
    if (!call->answer) {
        QUILLAR_LOG_NOMEM();
        call->sink->answer(nullptr);
        return;
    }
    std::unique_lock lock(dispatchLock());
    displayParameters(request);

    std::string id = getJsonMapValue(request, "SessionId").value_or("");
    int slot = -1;
    if (id.empty()) {
        logNormal("Generate new session id", "");
        id = newSessionId();
        if (id.empty()) {
            lock.unlock();
            QUILLAR_RESET_ANSWER(call->answer, std::to_string(ResultCode::noSessionId));
            call->sink->answer(std::move(call->answer));
            return;
        }
        setJsonMapValue(call->answer.get(), "SessionID", id.c_str());
    } else {
        // Another origin's session with this id is none of this page's business.
        slot = findSession(call->origin, id);
    }
    logNormal("Session id: ", id.c_str());
    call->functionName = getJsonMapValue(request, "FunctionName").value_or("");

    Component component;
    const bool newSession = slot == -1;
    const bool queued =
        newSession ? openSession(call, std::move(id), component) : useSession(call, slot);
    lock.unlock();
    if (queued)
        queueCall(call, newSession, std::move(component));
    else
        call->sink->answer(std::move(call->answer));
}

} // namespace

void dispatchRequest(std::uint32_t processId, JsonMapPtr request, std::string origin,
                     std::shared_ptr<AnswerSink> sink) {
    if (!sink)
        return;
    if (!request) {
        QUILLAR_LOG_NULL("JsonMap");
        sink->answer(nullptr);
        return;
    }
    const JsonMap* map = request.get();
    dispatchCall(processId, std::move(request), map, std::move(origin), std::move(sink));
}

JsonMap* dispatchRequest(std::uint32_t processId, const JsonMap* request, const char* origin) {
    if (request == nullptr) {
        QUILLAR_LOG_NULL("JsonMap");
        return nullptr;
    }
    if (origin == nullptr) {
        QUILLAR_LOG_NULL("Origin");
        return nullptr;
    }
    // Waits on the caller's thread, so the request may stay the caller's.
    class Waiter final : public AnswerSink {
      public:
        void defer() override {}
        void answer(JsonMapPtr answer) override {
            const std::lock_guard guard(lock_);
            answer_ = std::move(answer);
            done_ = true;
            came_.notify_all();
        }
        JsonMapPtr wait() {
            std::unique_lock guard(lock_);
            came_.wait(guard, [&] { return done_; });
            return std::move(answer_);
        }

      private:
        std::mutex lock_;
        std::condition_variable came_;
        bool done_ = false;
        JsonMapPtr answer_;
    };
    auto waiter = std::make_shared<Waiter>();
    dispatchCall(processId, nullptr, request, origin, waiter);
    return waiter->wait().release();
}

} // namespace quillar::service
