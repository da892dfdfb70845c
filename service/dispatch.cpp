// The road of a request through the session layer: the caller's session, the service's own
// functions, and the adapter for everything else.
#include "dispatch.h"

#include <string>

#include "adapters.h"
#include "base/result_code.h"
#include "log/log.h"
#include "path_table.h"
#include "platform/crash_handler.h"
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

void callSessionAdapter(std::uint32_t processId, const JsonMap* request, int slot,
                        const std::string& functionName, JsonMapPtr& answer) {
    bool enforcing = false;
    if (getJsonMapBool(request, "topuidetect")) {
        logNormal("Set top component UI: ", "Enable");
        startTopWindowEnforcement(processId, false);
        enforcing = true;
    } else if (getJsonMapBool(request, "topuialldetect")) {
        logNormal("Set top all system UI: ", "Enable");
        startTopWindowEnforcement(processId, true);
        enforcing = true;
    }
    // Adapters read and write the request map in place; it stays the caller's.
    std::optional<LoadedAdapter>& adapter = sessionSlot(slot).adapter;
    std::optional<std::string> result =
        adapter ? adapter->call(const_cast<JsonMap*>(request), functionName.c_str()) : std::nullopt;
    if (enforcing)
        stopTopWindowEnforcement();
    if (!result) {
        releaseSession(slot);
        QUILLAR_RESET_ANSWER(answer, std::to_string(ResultCode::noEntryPoint));
        return;
    }
    logComponentResult(request, *result);
    setJsonMapValue(answer.get(), "result", result->c_str());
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

// A request without a loaded session: resolve, load, unlock and check the component.
void openSession(std::uint32_t processId, const JsonMap* request, const char* origin,
                 std::string id, const std::string& functionName, JsonMapPtr& answer) {
    if (isClose(functionName) || isFunction(functionName, "QuillarForceRelease")) {
        logNormal("No specific adapter to release", "");
        return;
    }
    Component component;
    if (const int refused = resolveComponent(request, component); refused != 0) {
        QUILLAR_RESET_ANSWER(answer, std::to_string(refused));
        return;
    }
    const int slot = takeSlot(origin, std::move(id));
    if (slot == -1)
        return;
    SessionSlot& session = sessionSlot(slot);
    int failed = 0;
    session.adapter = LoadedAdapter::load(sessionExecutePath(), slotFolder(slot),
                                          component.libraryFolder, component.componentName, failed);
    if (session.adapter)
        session.adapterName = component.componentName;
    if (failed != 0) {
        releaseSession(slot);
        QUILLAR_RESET_ANSWER(answer, std::to_string(failed));
        return;
    }
    const AdapterInit init = session.adapter->initialise(origin);
    session.adapterVersion = init.version;
    switch (init.kind) {
    case AdapterInit::Kind::ready:
        break;
    case AdapterInit::Kind::passOn:
    case AdapterInit::Kind::code:
        releaseSession(slot);
        QUILLAR_RESET_ANSWER(answer, init.text);
        return;
    case AdapterInit::Kind::noResult:
        releaseSession(slot);
        return;
    }
    if (const int tooOld = checkVersions(request, slot, answer.get()); tooOld != 0) {
        QUILLAR_RESET_ANSWER(answer, std::to_string(tooOld));
        return;
    }
    putVersions(answer.get(), sessionSlot(slot));
    if (isEcho(functionName)) {
        sessionSlot(slot).browserMode = getJsonMapInt(request, "QuillarMode") == 1 ? 1 : 0;
        setJsonMapValue(answer.get(), "result", "0");
        return;
    }
    callSessionAdapter(processId, request, slot, functionName, answer);
}

void useSession(std::uint32_t processId, const JsonMap* request, const char* origin, int slot,
                const std::string& functionName, JsonMapPtr& answer) {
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
        setValue(request, origin, answer.get());
    } else if (isFunction(functionName, "getQuillarValue")) {
        getValue(request, origin, answer.get());
    } else if (isEcho(functionName)) {
        logNormal("Browser mode: ", "Active");
        putVersions(answer.get(), sessionSlot(slot));
        setJsonMapValue(answer.get(), "result", "0");
    } else {
        callSessionAdapter(processId, request, slot, functionName, answer);
    }
}

} // namespace

JsonMap* dispatchRequest(std::uint32_t processId, const JsonMap* request, const char* origin) {
    if (request == nullptr) {
        QUILLAR_LOG_NULL("JsonMap");
        return nullptr;
    }
    if (origin == nullptr) {
        QUILLAR_LOG_NULL("Origin");
        return nullptr;
    }
    // Adapters run on this thread: a stack they overflow must still leave a crash dump.
    platform::ensureCrashStack();
    const std::lock_guard lock(dispatchLock());
    JsonMapPtr answer(newJsonMap());
    if (!answer) {
        QUILLAR_LOG_NOMEM();
        return nullptr;
    }
    displayParameters(request);

    std::string id = getJsonMapValue(request, "SessionId").value_or("");
    int slot = -1;
    if (id.empty()) {
        logNormal("Generate new session id", "");
        id = newSessionId();
        if (id.empty()) {
            QUILLAR_RESET_ANSWER(answer, std::to_string(ResultCode::noSessionId));
            return answer.release();
        }
        setJsonMapValue(answer.get(), "SessionID", id.c_str());
    } else {
        // Another origin's session with this id is none of this page's business.
        slot = findSession(origin, id);
    }
    logNormal("Session id: ", id.c_str());
    const std::string functionName = getJsonMapValue(request, "FunctionName").value_or("");

    if (slot == -1)
        openSession(processId, request, origin, std::move(id), functionName, answer);
    else
        useSession(processId, request, origin, slot, functionName, answer);
    return answer.release();
}

} // namespace quillar::service
