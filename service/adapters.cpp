#include "adapters.h"


#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "jsonmap.h"
#include "log.h"
#include "sessions.h"
#include "toolbox.h"

namespace quillar::service {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t versionAnswerLimit = 511;
constexpr int firstAdapterError = 61000;
constexpr int lastAdapterError = 61999;

// Flat JSON text of a map, for adapters that only take text.
std::string jsonText(const JsonMap* map) {
    std::string text = "{";
    for (int i = 0; i < map->count; ++i) {
        const QuillarJsonEntry& entry = map->entries[i];
        if (i > 0) {
            text += ',';
        }
        const char* key = entry.key;
        const char* value = entry.value != nullptr ? entry.value : "";
        for (const char* part : {key, value}) {
            text += '"';
            for (const char* p = part; *p != '\0'; ++p) {
                const auto c = static_cast<unsigned char>(*p);
                if (c == '"' || c == '\\') {
                    text += '\\';
                    text += static_cast<char>(c);
                } else if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    text += escaped;
                } else {
                    text += static_cast<char>(c);
                }
            }
            text += '"';
            if (part == key) {
                text += ':';
            }
        }
    }
    return text + "}";
}

// One of the requests the service itself sends to an adapter.
JsonMapPtr builtInRequest(const char* functionName, const char* index, const char* url) {
    JsonMapPtr request(newJsonMap());
    if (!request) {
        QUILLAR_LOG_NOMEM();
        return request;
    }
    setJsonMapValue(request.get(), QUILLAR_KEY_FUNCTION_NAME, functionName);
    setJsonMapValue(request.get(), QUILLAR_KEY_JSON_KEY_CHECK, "true");
    setJsonMapValue(request.get(), QUILLAR_KEY_FUNCTION_INDEX, index);
    if (url != nullptr) {
        setJsonMapValue(request.get(), QUILLAR_KEY_URL, url);
    }
    return request;
}

// Sends a request through the map entry point, or as text through the text entry point;
// the answer is copied at once (it stays the adapter's). Nothing when neither exists.
std::optional<std::string> send(const SessionSlot& slot, JsonMap* request,
                                const char* functionName) {
    const char* answer = nullptr;
    if (slot.callJsonMapMethod != nullptr) {
        answer = slot.callJsonMapMethod(request, functionName);
    } else if (slot.callMethod != nullptr) {
        const std::string text =
            request->sourceText != nullptr ? std::string(request->sourceText) : jsonText(request);
        answer = slot.callMethod(text.c_str());
    } else {
        return std::nullopt;
    }
    return std::string(answer != nullptr ? answer : "");
}

// True when the file resolves to a place inside the execute path.
bool insideExecutePath(const std::string& file) {
    // Runs under the dispatch lock; the execute path is resolved once, not for every session.
    static std::string resolvedFor;
    static fs::path root;
    std::error_code error;
    if (resolvedFor != sessionExecutePath()) {
        root = fs::canonical(sessionExecutePath(), error);
        if (error) {
            return false;
        }
        resolvedFor = sessionExecutePath();
    }
    const fs::path real = fs::canonical(file, error);
    if (error) {
        return false;
    }
    const auto [rootEnd, unused] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return rootEnd == root.end() && real != root;
}

// Names are single path components; the path table keeps them so, this keeps it certain.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

const char* existence(const std::string& path) {
    return fileExists(path.c_str()) ? "Exist" : "Not Exist";
}

void logExistence(const char* title, const std::string& path) {
    if (fileExists(path.c_str())) {
        logNormal(title, "Exist");
    } else {
        logError(title, existence(path));
    }
}

} // namespace

int loadAdapter(int index, const std::string& libraryFolder, const std::string& componentName) {
    SessionSlot& slot = sessionSlot(index);
    const std::string installed =
        sessionExecutePath() + "/" + libraryFolder + "/" + componentName + ".so";
    const std::string copy = slotFolder(index) + "/" + componentName + ".so";
    logNormal("Original adapter: ", installed.c_str());
    logNormal("Copy adapter: ", copy.c_str());

    std::string reason;
    const bool allowed = plainName(libraryFolder) && plainName(componentName) &&
                         installed.size() <= libraryPathLimit && copy.size() <= libraryPathLimit &&
                         insideExecutePath(installed);
    if (!allowed) {
        reason = "not a library inside the execute path";
    } else if (!copyFile(installed.c_str(), copy.c_str())) {
        logWarning("Copy adapter state: ", "Fail");
    } else {
        logNormal("Copy adapter state: ", "Success");
        slot.module = AdapterLibrary::open(copy, reason);
        if (slot.module) {
            logNormal("Copied adapter: ", "Active");
            slot.libraryPath = copy;
        } else {
            logWarning("Copied adapter: ", "Inactive");
            // A copy that cannot be loaded would block every later copy into this folder.
            std::error_code ignored;
            fs::remove(copy, ignored);
        }
    }
    if (allowed && !slot.module) {
        slot.module = AdapterLibrary::open(installed, reason);
        if (slot.module) {
            logNormal("Origin adapter: ", "Active");
            slot.libraryPath = installed;
        }
    }
    if (!slot.module) {
        logWarning("Origin adapter: ", "Inactive");
        if (logEnabled) {
            logExistence("Origin adpater: ", installed);
            logExistence("Copied adpater: ", copy);
        }
        logError("Adapter load error reason: ", reason.c_str());
        releaseSession(index);
        return resultLoadFailed;
    }

    slot.adapterName = componentName;
    slot.callMethod = reinterpret_cast<QuillarCallMethod>(slot.module.symbol(QUILLAR_CALL_METHOD));
    slot.callJsonMapMethod = reinterpret_cast<QuillarCallJsonMapMethod>(
        slot.module.symbol(QUILLAR_CALL_JSON_MAP_METHOD));
    if (logEnabled) {
        logNormal("Json string callMethod: ", slot.callMethod != nullptr ? "Active" : "Inactive");
        logNormal("Json map callMethod: ",
                  slot.callJsonMapMethod != nullptr ? "Active" : "Inactive");
    }
    if (slot.callMethod == nullptr && slot.callJsonMapMethod == nullptr) {
        logWarning("", "All callMethod load fail");
        releaseSession(index);
        return resultNoEntryPoint;
    }
    logNormal(slot.callJsonMapMethod != nullptr ? "Json map init: " : "Json string init: ",
              "Active");
    return 0;
}

AdapterInit initAdapter(int index, const char* origin) {
    SessionSlot& slot = sessionSlot(index);
    JsonMapPtr unlockRequest = builtInRequest(QUILLAR_FUNCTION_UNLOCK, "-2", origin);
    if (!unlockRequest) {
        releaseSession(index);
        return {AdapterInit::Kind::noResult, {}};
    }
    const std::string unlockAnswer =
        send(slot, unlockRequest.get(), QUILLAR_FUNCTION_UNLOCK).value_or("");
    unlockRequest.reset();
    if (unlockAnswer != "0") {
        logWarning("Unlock result: ", unlockAnswer.c_str());
        releaseSession(index);
        return {AdapterInit::Kind::passOn, unlockAnswer};
    }
    logNormal("Unlock: ", "Success");

    JsonMapPtr versionRequest = builtInRequest(QUILLAR_FUNCTION_GET_VERSION, "-1", nullptr);
    if (!versionRequest) {
        releaseSession(index);
        return {AdapterInit::Kind::noResult, {}};
    }
    std::string version =
        send(slot, versionRequest.get(), QUILLAR_FUNCTION_GET_VERSION).value_or("");
    versionRequest.reset();
    if (version.size() > versionAnswerLimit) {
        version.resize(versionAnswerLimit);
    }
    if (version.empty()) {
        logWarning("Init adapter: ", "Fail");
        releaseSession(index);
        return {AdapterInit::Kind::noResult, {}};
    }
    slot.adapterVersion = version;
    const std::int32_t number = parseDecimal(version.c_str(), true);
    if (lastParseStatus() == 0 && number >= firstAdapterError && number <= lastAdapterError) {
        logWarningInt("Parse component version error: ", number);
        releaseSession(index);
        return {AdapterInit::Kind::code, std::to_string(number)};
    }
    logNormal("Extract component version: ", "Success");
    return {};
}

std::optional<std::string> callAdapter(int index, JsonMap* request, const char* functionName) {
    return send(sessionSlot(index), request, functionName);
}

void unloadAdapter(int index) {
    SessionSlot& slot = sessionSlot(index);
    if (slot.callJsonMapMethod != nullptr || slot.callMethod != nullptr) {
        if (JsonMapPtr request = builtInRequest(QUILLAR_FUNCTION_RELEASE, "-3", nullptr)) {
            send(slot, request.get(), QUILLAR_FUNCTION_RELEASE);
        }
    }
    slot.callJsonMapMethod = nullptr;
    slot.callMethod = nullptr;
    slot.initTime = 0;

    bool unloaded = true;
    if (!slot.module) {
        logWarning("FreeLibrary: ", "NULL");
    } else {
        std::string reason;
        unloaded = slot.module.close(reason);
        if (!unloaded) {
            logWarning("Free library error code: ", reason.c_str());
        }
    }
    if (logEnabled) {
        if (unloaded) {
            logNormal("Release adapter state: ", "Success");
        } else {
            logWarning("Release adapter state: ", "Fail");
        }
    }
    // Only the session's own copy is ever deleted, never the installed library.
    const std::string ownFolder = slotFolder(index) + "/";
    if (!slot.libraryPath.empty() && slot.libraryPath.starts_with(ownFolder)) {
        std::error_code error;
        const bool deleted = fs::remove(slot.libraryPath, error);
        if (logEnabled) {
            if (deleted) {
                logNormal("Delete adapter state: ", "Success");
            } else {
                logWarning("Delete adapter state: ", "Fail");
            }
        }
    }
    slot.libraryPath.clear();
}

} // namespace quillar::service
