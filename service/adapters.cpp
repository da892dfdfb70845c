// Copying, loading, calling and unloading an adapter library.
#include "adapters.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file_endings.h"
#include "base/result_code.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "toolbox/files.h"
#include "toolbox/numbers.h"
#include "json/jsonmap.h"

namespace quillar::service {
namespace {

namespace fs = std::filesystem;

// In bytes, without a terminating zero. initialise() cuts a longer version answer to this length
// and does not reject it.
constexpr std::size_t versionAnswerLimit = 511;

// Flat JSON text of a map, for adapters that only take text.
std::string jsonText(const JsonMap* map) {
    // Every value is written as a JSON string, numbers and booleans included, and a null value as
    // "". A map with key a and value 1 gives {"a":"1"}, and an empty map gives {}.
    std::string text = "{";
    for (int i = 0; i < map->count; ++i) {
        const QuillarJsonEntry& entry = map->entries[i];
        if (i > 0)
            text += ',';
        // Must not be null: unlike the value, it has no replacement, and the loop below reads it
        // up to its zero byte.
        const char* key = entry.key;
        const char* value = entry.value != nullptr ? entry.value : "";
        for (const char* part : {key, value}) {
            text += '"';
            for (const char* p = part; *p != '\0'; ++p) {
                // Where char is signed, the bytes of a UTF-8 sequence would be negative and count
                // as control characters below. As unsigned values they are 0x80 or more and pass
                // through unchanged.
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
            if (part == key)
                text += ':';
        }
    }
    return text + "}";
}

// One of the requests the service itself sends to an adapter.
JsonMapPtr builtInRequest(const char* functionName, const char* index, const char* url) {
    // Null when no memory is left, so callers test the pointer before they send it.
    JsonMapPtr request(newJsonMap());
    if (!request) {
        QUILLAR_LOG_NOMEM();
        return request;
    }
    setJsonMapValue(request.get(), QUILLAR_KEY_FUNCTION_NAME, functionName);
    setJsonMapValue(request.get(), QUILLAR_KEY_JSON_KEY_CHECK, "true");
    setJsonMapValue(request.get(), QUILLAR_KEY_FUNCTION_INDEX, index);
    // Without a url the key is left out altogether, not set to an empty value.
    if (url != nullptr)
        setJsonMapValue(request.get(), QUILLAR_KEY_URL, url);
    return request;
}

// True when the file resolves to a place inside the execute path.
bool insideExecutePath(const std::string& executePath, const std::string& file) {
    // Runs under the dispatch lock; the execute path is resolved once, not for every session.
    static std::string resolvedFor;
    static fs::path root;
    std::error_code error;
    if (resolvedFor != executePath) {
        root = fs::canonical(platform::pathFromUtf8(executePath), error);
        if (error)
            return false;
        resolvedFor = executePath;
    }
    // Resolves symbolic links and needs the file to exist, so a link inside the folder that leads
    // elsewhere is judged by its target, and a missing library is refused.
    const fs::path real = fs::canonical(platform::pathFromUtf8(file), error);
    if (error)
        return false;
    // Compares whole path components, not characters: with the root /opt/app, the file
    // /opt/app/lib/x.so matches, while /opt/application/x.so differs at the second name.
    const auto [rootEnd, unused] =
        std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return rootEnd == root.end() && real != root;
}

// Names are single path components; the path table keeps them so, this keeps it certain.
bool plainName(const std::string& name) {
    // Separators and dot names could lead the joined path out of its folder. A zero byte would end
    // the path early where it is passed on as c_str().
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

void logExistence(const char* title, const std::string& path) {
    if (fileExists(path.c_str()))
        logNormal(title, "Exist");
    else
        logError(title, "Not Exist");
}

void logReleaseState(bool unloaded) {
    if (!logEnabled)
        return;
    if (unloaded)
        logNormal("Release adapter state: ", "Success");
    else
        logWarning("Release adapter state: ", "Fail");
}

} // namespace

std::optional<LoadedAdapter> LoadedAdapter::load(const std::string& executePath,
                                                 const std::string& sessionFolder,
                                                 const std::string& libraryFolder,
                                                 const std::string& componentName, int& result) {
    const std::string installed = executePath + platform::pathSeparator + libraryFolder +
                                  platform::pathSeparator + componentName + librarySuffix;
    const std::string copy =
        sessionFolder + platform::pathSeparator + componentName + librarySuffix;
    logNormal("Original adapter: ", installed.c_str());
    logNormal("Copy adapter: ", copy.c_str());

    std::string reason;
    platform::SharedLibrary library;
    bool loadedCopy = false;
    // Evaluated from left to right, so the file system is only asked about names that have already
    // passed as plain, and about paths within the length limit.
    const bool allowed = plainName(libraryFolder) && plainName(componentName) &&
                         installed.size() <= libraryPathLimit && copy.size() <= libraryPathLimit &&
                         insideExecutePath(executePath, installed);
    if (!allowed) {
        reason = "not a library inside the execute path";
    } else if (!copyFile(installed.c_str(), copy.c_str())) {
        // Not final: the library stays empty, and the installed file is tried below.
        logWarning("Copy adapter state: ", "Fail");
    } else {
        logNormal("Copy adapter state: ", "Success");
        library = platform::SharedLibrary::open(copy, reason);
        if (library) {
            logNormal("Copied adapter: ", "Active");
            loadedCopy = true;
        } else {
            logWarning("Copied adapter: ", "Inactive");
            // A copy that cannot be loaded would block every later copy into this folder.
            std::error_code ignored;
            fs::remove(platform::pathFromUtf8(copy), ignored);
        }
    }
    // The fallback for a failed copy as well as for a copy that would not open. The test of
    // allowed keeps a refused path from being opened here after all.
    if (allowed && !library) {
        library = platform::SharedLibrary::open(installed, reason);
        if (library)
            logNormal("Origin adapter: ", "Active");
    }
    // Refused paths arrive here too, carrying the reason set above; otherwise the reason comes
    // from the last attempt to open a library.
    if (!library) {
        logWarning("Origin adapter: ", "Inactive");
        if (logEnabled) {
            logExistence("Origin adpater: ", installed);
            logExistence("Copied adpater: ", copy);
        }
        logError("Adapter load error reason: ", reason.c_str());
        result = ResultCode::adapterNotLoaded;
        return std::nullopt;
    }

    // The path and the flag must describe the file that was really opened, because end() deletes
    // libraryPath_ when the flag is set.
    LoadedAdapter adapter(std::move(library), loadedCopy ? copy : installed, loadedCopy);
    if (logEnabled) {
        logNormal("Json string callMethod: ",
                  adapter.callMethod_ != nullptr ? "Active" : "Inactive");
        logNormal("Json map callMethod: ",
                  adapter.callJsonMapMethod_ != nullptr ? "Active" : "Inactive");
    }
    // The adapter is handed back even without an entry point, so a caller must look at result and
    // not only at whether a value came back. Its end() skips the release request but still unloads
    // the library.
    if (!adapter.hasEntryPoint()) {
        logWarning("", "All callMethod load fail");
        result = ResultCode::noEntryPoint;
        return adapter;
    }
    logNormal(adapter.callJsonMapMethod_ != nullptr ? "Json map init: " : "Json string init: ",
              "Active");
    result = 0;
    return adapter;
}

// The symbols are looked up in library_, not in the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so library_ has to be declared ahead
// of the function pointers.
LoadedAdapter::LoadedAdapter(platform::SharedLibrary library, std::string libraryPath,
                             bool sessionCopy)
    : library_(std::move(library)), libraryPath_(std::move(libraryPath)), sessionCopy_(sessionCopy),
      callMethod_(reinterpret_cast<QuillarCallMethod>(library_.symbol(QUILLAR_CALL_METHOD))),
      callJsonMapMethod_(reinterpret_cast<QuillarCallJsonMapMethod>(
          library_.symbol(QUILLAR_CALL_JSON_MAP_METHOD))),
      cancelCall_(reinterpret_cast<QuillarCancelCall>(library_.symbol(QUILLAR_CANCEL_CALL))) {}

// Exchanging the path for an empty one marks the source as owning nothing, so its end() returns at
// once and neither unloads the library nor deletes the file a second time. A plain string move
// would not promise an empty source.
LoadedAdapter::LoadedAdapter(LoadedAdapter&& other) noexcept
    : library_(std::move(other.library_)), libraryPath_(std::exchange(other.libraryPath_, {})),
      sessionCopy_(other.sessionCopy_), callMethod_(std::exchange(other.callMethod_, nullptr)),
      callJsonMapMethod_(std::exchange(other.callJsonMapMethod_, nullptr)),
      cancelCall_(std::exchange(other.cancelCall_, nullptr)),
      callState_(std::move(other.callState_)) {}

LoadedAdapter& LoadedAdapter::operator=(LoadedAdapter&& other) noexcept {
    if (this != &other) {
        // Releases and unloads the adapter held so far while its pointers and path are still
        // there. The self-assignment test above keeps this from ending the very adapter that is to
        // be kept.
        end();
        library_ = std::move(other.library_);
        libraryPath_ = std::exchange(other.libraryPath_, {});
        sessionCopy_ = other.sessionCopy_;
        callMethod_ = std::exchange(other.callMethod_, nullptr);
        callJsonMapMethod_ = std::exchange(other.callJsonMapMethod_, nullptr);
        cancelCall_ = std::exchange(other.cancelCall_, nullptr);
        callState_ = std::move(other.callState_);
    }
    return *this;
}

void LoadedAdapter::end() noexcept {
    // An empty path means moved from or already ended, so repeated calls do nothing.
    if (libraryPath_.empty())
        return;
    guardAllocation([&] {
        // The release request needs both the loaded library and its entry points, so it goes out
        // before the pointers are cleared and the library is closed.
        if (hasEntryPoint()) {
            if (JsonMapPtr request = builtInRequest(QUILLAR_FUNCTION_RELEASE, "-3", nullptr))
                send(request.get(), QUILLAR_FUNCTION_RELEASE);
        }
        callJsonMapMethod_ = nullptr;
        callMethod_ = nullptr;
        if (callState_) {
            // No cancel may reach a library that is being unloaded.
            const std::lock_guard guard(callState_->lock);
            cancelCall_ = nullptr;
        }

        std::string reason;
        const bool unloaded = library_.close(reason);
        if (!unloaded)
            logWarning("Free library error code: ", reason.c_str());
        logReleaseState(unloaded);
        // Only the session's own copy is ever deleted, never the installed library.
        if (sessionCopy_) {
            // Comes after the close, since Windows does not delete a library file that is still
            // loaded.
            std::error_code error;
            const bool deleted = fs::remove(platform::pathFromUtf8(libraryPath_), error);
            if (logEnabled) {
                if (deleted)
                    logNormal("Delete adapter state: ", "Success");
                else
                    logWarning("Delete adapter state: ", "Fail");
            }
        }
    });
    // Outside the guarded block, so the adapter counts as ended even when that block was cut
    // short.
    libraryPath_.clear();
}

std::optional<std::string> LoadedAdapter::send(JsonMap* request, const char* functionName) {
    const char* answer = nullptr;
    // The map entry point wins when a library offers both. The text one gets the request's own
    // source text if there is one, otherwise text built from the entries.
    if (callJsonMapMethod_ != nullptr) {
        answer = callJsonMapMethod_(request, functionName);
    } else if (callMethod_ != nullptr) {
        const std::string text =
            request->sourceText != nullptr ? std::string(request->sourceText) : jsonText(request);
        answer = callMethod_(text.c_str());
    } else {
        // No entry point gives no value, which differs from an adapter that answered with null or
        // an empty text: both of those become an empty string.
        return std::nullopt;
    }
    // The answer stays the adapter's: it is copied at once.
    return std::string(answer != nullptr ? answer : "");
}

// Unlocks first and asks for the version only after the answer "0". Any other unlock answer is
// passed on as text, an empty one included. Having no request, or an empty version, counts as no
// result.
AdapterInit LoadedAdapter::initialise(const char* origin) {
    JsonMapPtr unlockRequest = builtInRequest(QUILLAR_FUNCTION_UNLOCK, "-2", origin);
    if (!unlockRequest)
        return {AdapterInit::Kind::noResult, {}, {}};
    const std::string unlockAnswer =
        send(unlockRequest.get(), QUILLAR_FUNCTION_UNLOCK).value_or("");
    unlockRequest.reset();
    if (unlockAnswer != "0") {
        logWarning("Unlock result: ", unlockAnswer.c_str());
        return {AdapterInit::Kind::passOn, unlockAnswer, {}};
    }
    logNormal("Unlock: ", "Success");

    JsonMapPtr versionRequest = builtInRequest(QUILLAR_FUNCTION_GET_VERSION, "-1", nullptr);
    if (!versionRequest)
        return {AdapterInit::Kind::noResult, {}, {}};
    std::string version = send(versionRequest.get(), QUILLAR_FUNCTION_GET_VERSION).value_or("");
    versionRequest.reset();
    if (version.size() > versionAnswerLimit)
        version.resize(versionAnswerLimit);
    if (version.empty()) {
        logWarning("Init adapter: ", "Fail");
        return {AdapterInit::Kind::noResult, {}, {}};
    }
    const std::int32_t number = parseDecimal(version.c_str(), true);
    // The parse status belongs to the latest parse, so it is read before anything else is parsed.
    // A version answer that is a number between the two adapter error limits is taken as an error
    // code, not as a version.
    if (lastParseStatus() == 0 && number >= firstAdapterError && number <= lastAdapterError) {
        logWarningInt("Parse component version error: ", number);
        return {AdapterInit::Kind::code, std::to_string(number), version};
    }
    logNormal("Extract component version: ", "Success");
    return {AdapterInit::Kind::ready, {}, version};
}

std::optional<std::string> LoadedAdapter::call(JsonMap* request, const char* functionName) {
    // Without a cancel function nothing would ever read the running flag, so the lock is not
    // needed.
    if (cancelCall_ == nullptr)
        return send(request, functionName);
    {
        // Held only while the flag changes, not during send(); otherwise cancel() on another
        // thread would wait until the call it should interrupt had ended.
        const std::lock_guard guard(callState_->lock);
        callState_->running = true;
    }
    std::optional<std::string> answer = send(request, functionName);
    {
        const std::lock_guard guard(callState_->lock);
        callState_->running = false;
    }
    return answer;
}

bool LoadedAdapter::cancel() {
    if (!callState_)
        return false;
    // Kept while the cancel function runs. end() takes the same lock to clear cancelCall_ before
    // it closes the library, so the unloading waits until this call has returned.
    const std::lock_guard guard(callState_->lock);
    // False tells the caller that nothing was cancelled: no call is running, or the library has no
    // cancel function.
    if (!callState_->running || cancelCall_ == nullptr)
        return false;
    cancelCall_();
    return true;
}

// For a release with no library loaded: it warns about that, yet reports the release state as
// Success, as nothing was left to unload.
void logReleaseWithoutLibrary() {
    logWarning("FreeLibrary: ", "NULL");
    logReleaseState(true);
}

} // namespace quillar::service
