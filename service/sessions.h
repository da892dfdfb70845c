// The session table: 32 slots, each with its own folder, adapter copy and loaded instance.
#pragma once

#include <string>

namespace quillar::service {

inline constexpr int sessionSlots = 32;

// Prepares the session area (the copy path's "Tempfile" folder, emptied of old copies), clears
// every slot and resets the value store. Called once at start, before the listeners exist.
bool initSessionArea(const std::string& executePath, const std::string& copyPath);

// Releases every session and every loaded adapter, under the dispatch lock. Safe to call twice
// and from two threads at once.
void releaseAllSessions();

} // namespace quillar::service
