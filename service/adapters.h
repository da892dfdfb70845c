// Copying, loading, calling and unloading the adapter library of a session.
#pragma once

#include <optional>
#include <string>

#include <quillar/adapter.h>
#include <quillar/jsonmap.h>

#include "platform/shared_library.h"

namespace quillar::service {

inline constexpr int resultLoadFailed = 61902;
inline constexpr int resultNoEntryPoint = 61906;
// Longest library path a slot records, as on the system the protocol comes from.
inline constexpr std::size_t libraryPathLimit = 259;

// A loaded adapter library.
using AdapterLibrary = platform::SharedLibrary;

// Outcome of the initialisation calls.
struct AdapterInit {
    enum class Kind { ready, passOn, code, noResult } kind = Kind::ready;
    std::string text; // the unlock answer (passOn) or the code (code)
};

// Copies and loads <execute path>/<folder>/<name>.so for the slot; 0, 61902 or 61906 (the slot
// is released on failure).
int loadAdapter(int slot, const std::string& libraryFolder, const std::string& componentName);
// The unlock and version calls; on any outcome but ready the slot is released.
AdapterInit initAdapter(int slot, const char* origin);
// The adapter's answer to an ordinary call; nothing when the slot has no entry point.
std::optional<std::string> callAdapter(int slot, JsonMap* request, const char* functionName);
// Sends the release notification, unloads the library and deletes the session copy.
void unloadAdapter(int slot);

} // namespace quillar::service
