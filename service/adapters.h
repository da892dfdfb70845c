// An adapter library loaded for one session: copied into the session's folder, loaded, called,
// and at its end notified, unloaded and its copy deleted.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <quillar/adapter.h>
#include <quillar/jsonmap.h>

#include "platform/process/shared_library.h"

namespace quillar::service {

// Longest library path a session records, as on the system the protocol comes from.
inline constexpr std::size_t libraryPathLimit = 259;

// Outcome of the initialisation calls.
struct AdapterInit {
    enum class Kind { ready, passOn, code, noResult } kind = Kind::ready;
    std::string text;    // the unlock answer (passOn) or the code (code)
    std::string version; // the version answer, once one came
};

class LoadedAdapter {
  public:
    // Copies <executePath>/<libraryFolder>/<componentName>.so into the session folder and loads
    // the copy, else the installed file. result becomes 0, ResultCode::adapterNotLoaded (nothing
    // is returned) or ResultCode::noEntryPoint (the library is returned without entry points,
    // so that its end runs with the session's release).
    static std::optional<LoadedAdapter> load(const std::string& executePath,
                                             const std::string& sessionFolder,
                                             const std::string& libraryFolder,
                                             const std::string& componentName, int& result);

    // Its end: the release request (when there is an entry point), the unload, and the deletion
    // of the session's copy (an installed library is never deleted), each with its log lines.
    ~LoadedAdapter() { end(); }
    LoadedAdapter(LoadedAdapter&& other) noexcept;
    // Ends this adapter first, then takes the other's place.
    LoadedAdapter& operator=(LoadedAdapter&& other) noexcept;
    LoadedAdapter(const LoadedAdapter&) = delete;
    LoadedAdapter& operator=(const LoadedAdapter&) = delete;

    // The unlock call with the caller's origin, then the version call.
    AdapterInit initialise(const char* origin);
    // The adapter's answer to an ordinary call; nothing without an entry point.
    std::optional<std::string> call(JsonMap* request, const char* functionName);
    // Asks the ordinary call running now to end soon (the adapter's cancelCall export), from
    // any thread. Serialised with the call's start and end: it reaches no call but the running
    // one, and nothing once the call has returned. False when no call runs or the adapter has
    // no such export.
    bool cancel();
    bool canCancel() const noexcept { return cancelCall_ != nullptr; }

    bool hasEntryPoint() const noexcept {
        return callJsonMapMethod_ != nullptr || callMethod_ != nullptr;
    }
    // The file that was loaded: the session copy or the installed library.
    const std::string& libraryPath() const noexcept { return libraryPath_; }

  private:
    LoadedAdapter(platform::SharedLibrary library, std::string libraryPath, bool sessionCopy);
    void end() noexcept;
    std::optional<std::string> send(JsonMap* request, const char* functionName);

    platform::SharedLibrary library_;
    std::string libraryPath_; // empty once ended or moved from: the end then does nothing
    bool sessionCopy_ = false;
    QuillarCallMethod callMethod_ = nullptr;
    QuillarCallJsonMapMethod callJsonMapMethod_ = nullptr;
    QuillarCancelCall cancelCall_ = nullptr;
    // Whether an ordinary call runs; on the heap, as a mutex cannot move (null once moved from).
    struct CallState {
        std::mutex lock;
        bool running = false;
    };
    std::unique_ptr<CallState> callState_ = std::make_unique<CallState>();
};

// The lines of a release that finds no library loaded (the load had failed).
void logReleaseWithoutLibrary();

} // namespace quillar::service
