// The session table: 32 slots, each with its own folder and loaded adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "adapters.h"

namespace quillar::service {

inline constexpr int sessionSlots = 32;
inline constexpr std::uint64_t freeSequence = ~std::uint64_t{0};
inline constexpr const char* serviceVersionFile = "KORVENTAQuillarMainVersion";

// A slot's identity (id, origin, names, versions, mode) is read and written under the dispatch
// lock. Its adapter belongs to the slot's work (session_work.h): only the work that runs for the
// slot, one item at a time, loads, calls and ends it.
struct SessionSlot {
    std::string sessionId; // empty: the slot is free
    std::string origin;    // the page origin that made the session; only it may use the id
    std::string adapterName;
    std::string adapterVersion;
    std::optional<std::string> installerVersion;
    std::optional<LoadedAdapter> adapter; // nothing until a library is loaded
    std::int32_t browserMode = 0;
    std::int64_t initTime = 0;
};

// Serialises the table's identities, the value store and the URL checks; never held during an
// adapter call.
std::mutex& dispatchLock();

// How long a stop waits for the adapter calls in flight (ending the dialog programs they wait
// for) before the service ends without them.
inline constexpr std::chrono::milliseconds stopCallsBudget{2000};

// Prepares the session area (the copy path's "Tempfile" folder, emptied of old copies, with
// one folder per slot), writes the version file, clears every slot and resets the value store.
// Called once at start, before the listeners exist. False when the folders cannot be made.
bool initSessionArea(const std::string& executePath, const std::string& copyPath);

// Stops the session work (waiting calls are answered as refused, running ones waited for within
// stopCallsBudget while the service's dialog programs are ended), then releases every session
// and every adapter no call is in. True when no call was left running. Safe to call twice and
// from two threads at once.
bool releaseAllSessions();

// The table itself; only for the dispatcher and the adapter host, under the dispatch lock.
SessionSlot& sessionSlot(int index);
const std::string& sessionExecutePath();
const std::string& sessionCopyPath();
// <copy path>/Tempfile/Session_<index>
std::string slotFolder(int index);

// Draws session ids until one is not in the table; empty (with an error line) when every one of
// a few draws clashed, which only a broken random source makes happen.
std::string newSessionId();
// Tests replace where ids come from (makeRunId); null puts it back.
using SessionIdSource = std::string (*)();
void setSessionIdSourceForTesting(SessionIdSource source);
// The slot of that origin's session with that id; -1 when the origin has none (another
// origin's session with the same id does not count).
int findSession(const std::string& origin, const std::string& id);
// Index of the slot now holding the origin's session, evicting when all slots are in use: the
// oldest session of all, or, once the origin holds half the slots, its own oldest; a session
// with a call in flight is never evicted. -1 when no slot can be had.
int takeSlot(std::string origin, std::string id);
// Sessions of that origin with calls running or waiting.
int busySessionsOf(const std::string& origin);
int findOldestSession();
// The oldest session of that origin; -1 when it has none.
int findOldestSessionOf(const std::string& origin);
// Frees the slot's identity at once and queues the end of its adapter behind the slot's work,
// so that a call in flight finishes first.
void releaseSession(int index);
// Creation-order number of a slot (freeSequence when free).
std::uint64_t sessionSequence(int index);

} // namespace quillar::service
