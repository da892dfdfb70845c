// The seam where the desktop layer installs its top-window enforcement, and the count of the
// calls that ask for it.
#include "top_windows.h"

#include <atomic>
#include <mutex>

namespace quillar::service {
namespace {

// Installed once by the desktop layer.
std::atomic<TopWindowStart> installedStart{nullptr};
std::atomic<TopWindowStop> installedStop{nullptr};

struct Askers {
    std::mutex lock; // held while the enforcement starts or stops, so those never overlap
    int own = 0;     // calls asking for the service's windows
    int all = 0;     // calls asking for every program's
    bool running = false;
    bool runningAll = false;
    std::uint32_t processId = 0;
};

Askers& askers() {
    static Askers* const instance = new Askers;
    return *instance;
}

// Brings the running enforcement in line with the calls that ask for it. Under the lock.
void follow(Askers& state) {
    const bool wanted = state.own + state.all > 0;
    const bool wantedAll = state.all > 0;
    if (state.running && (!wanted || state.runningAll != wantedAll)) {
        if (const TopWindowStop stop = installedStop.load())
            stop();
        state.running = false;
    }
    if (wanted && !state.running) {
        if (const TopWindowStart start = installedStart.load())
            start(state.processId, wantedAll);
        state.running = true;
        state.runningAll = wantedAll;
    }
}

} // namespace

void setTopWindowEnforcement(TopWindowStart start, TopWindowStop stop) {
    installedStart = start;
    installedStop = stop;
}

void startTopWindowEnforcement(std::uint32_t processId, bool allWindows) {
    Askers& state = askers();
    const std::lock_guard guard(state.lock);
    state.processId = processId;
    ++(allWindows ? state.all : state.own);
    follow(state);
}

void stopTopWindowEnforcement(bool allWindows) {
    Askers& state = askers();
    const std::lock_guard guard(state.lock);
    int& count = allWindows ? state.all : state.own;
    if (count > 0)
        --count;
    follow(state);
}

} // namespace quillar::service
