// The list of running calls that may be cancelled, and the watch on their pages' sockets.
#include "call_watch.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"
#include "sessions.h"

namespace quillar::service {
namespace {

struct Entry {
    bool active = false;
    std::uint64_t generation = 0;
    LoadedAdapter* adapter = nullptr;
    std::optional<platform::SocketHandle> pageSocket;
    bool cancelled = false;
};

struct Watch {
    std::mutex lock;
    std::condition_variable callCame; // the watch sleeps here while no call runs
    std::array<Entry, sessionSlots> entries;
    int active = 0;
    bool started = false;  // the watch thread exists
    bool sleeping = false; // it waits for a call, without a time-out
};

// Never destroyed: the detached watch thread may still use it while the process ends.
Watch& watch() {
    static Watch* const instance = new Watch;
    return *instance;
}

constexpr auto lookInterval = std::chrono::milliseconds(1000 / callWatchLooksPerSecond);

// Under the watch's lock: a hang-up check of the pages still waiting, then the cancel of every
// call that was asked to end (again: an adapter clears a cancel when its call begins).
void look(Watch& state) {
    std::vector<platform::SocketHandle> sockets;
    std::vector<int> slots;
    for (int slot = 0; slot < sessionSlots; ++slot) {
        const Entry& entry = state.entries[static_cast<std::size_t>(slot)];
        if (entry.active && !entry.cancelled && entry.pageSocket) {
            sockets.push_back(*entry.pageSocket);
            slots.push_back(slot);
        }
    }
    const std::vector<bool> gone = platform::peersHungUp(sockets);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (gone[i]) {
            logNormalInt("Page gone, cancel the call of session index: ", slots[i]);
            state.entries[static_cast<std::size_t>(slots[i])].cancelled = true;
        }
    }
    for (Entry& entry : state.entries)
        if (entry.active && entry.cancelled)
            entry.adapter->cancel();
}

void runWatch() {
    Watch& state = watch();
    std::unique_lock guard(state.lock);
    for (;;) {
        if (state.active == 0) {
            state.sleeping = true;
            state.callCame.wait(guard, [&] { return state.active > 0; });
            state.sleeping = false;
        }
        state.callCame.wait_for(guard, lookInterval);
        look(state);
    }
}

} // namespace

RunningCall::RunningCall(int slot, std::uint64_t generation, LoadedAdapter& adapter,
                         std::optional<platform::SocketHandle> pageSocket)
    : slot_(slot) {
    Watch& state = watch();
    const std::lock_guard guard(state.lock);
    Entry& entry = state.entries.at(static_cast<std::size_t>(slot));
    entry = {true, generation, &adapter, pageSocket, false};
    ++state.active;
    logNormalInt("Cancellable call runs, session index: ", slot);
    if (!state.started) {
        try {
            std::thread(runWatch).detach();
            state.started = true;
        } catch (const std::system_error& error) {
            // Closes still cancel; only a page that goes away is not noticed.
            logError("Start call watch thread: ", error.what());
        }
    } else if (state.sleeping) {
        state.callCame.notify_one();
    }
}

RunningCall::~RunningCall() {
    Watch& state = watch();
    const std::lock_guard guard(state.lock);
    state.entries[static_cast<std::size_t>(slot_)] = {};
    --state.active;
}

void cancelSessionCall(int slot, std::uint64_t generation) {
    if (slot < 0 || slot >= sessionSlots)
        return;
    Watch& state = watch();
    const std::lock_guard guard(state.lock);
    Entry& entry = state.entries[static_cast<std::size_t>(slot)];
    if (!entry.active || entry.generation != generation)
        return;
    logNormalInt("Cancel the running call of session index: ", slot);
    entry.cancelled = true;
    entry.adapter->cancel();
}

void cancelAllCalls() {
    Watch& state = watch();
    const std::lock_guard guard(state.lock);
    for (Entry& entry : state.entries) {
        if (entry.active) {
            entry.cancelled = true;
            entry.adapter->cancel();
        }
    }
}

} // namespace quillar::service
