// The top-window enforcement: one process-wide watch, started and stopped around an adapter call
// under the dispatch lock, so never two at once.
#include "top_window_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/stop_signal.h"
#include "log/log.h"

namespace quillar::service {

namespace {

constexpr std::chrono::milliseconds lookInterval{300};

struct Enforcement {
    std::atomic<std::size_t> capacity{initialWindowListCapacity};
    std::atomic<int> phase{0};
    // The parts below belong to the thread that starts and stops the watch, and to the watcher
    // while it runs (handed over by starting it, taken back by joining it).
    std::unique_ptr<platform::DesktopWindows> desktop;
    std::optional<WatchedWindows> windows;
    std::optional<StopSignal> stop;
    std::thread watcher;
    bool noDisplayLogged = false;
};

// Never destroyed: a watcher that is still running when the program ends finds it in place.
Enforcement& enforcement() {
    static Enforcement* const state = new Enforcement;
    return *state;
}

void release(Enforcement& state) {
    if (state.windows)
        state.capacity = state.windows->capacity();
    state.windows.reset();
    state.desktop.reset();
    state.stop.reset();
    state.phase = 0;
}

void look(Enforcement& state) {
    state.windows->look(*state.desktop, static_cast<WatchPhase>(state.phase.load()));
}

void watch(Enforcement& state) {
    state.phase = static_cast<int>(WatchPhase::raise);
    while (!state.stop->waitFor(lookInterval))
        guardAllocation([&] { look(state); });
}

} // namespace

WatchedWindows::WatchedWindows(std::uint32_t processId, bool allWindows, std::size_t capacity)
    : processId_(processId), allWindows_(allWindows), windows_(capacity, 0) {}

void WatchedWindows::look(platform::DesktopWindows& desktop, WatchPhase phase) {
    for (const platform::TopLevelWindow& window : desktop.topLevelWindows())
        if (!visit(desktop, window, phase))
            return;
}

bool WatchedWindows::visit(platform::DesktopWindows& desktop,
                           const platform::TopLevelWindow& window, WatchPhase phase) {
    if (!allWindows_ && window.processId != processId_)
        return true;
    if (count_ == windows_.size()) {
        const std::size_t grown = windows_.size() * 2;
        try {
            windows_.resize(grown, 0);
        } catch (const std::exception&) {
            logError("", "Resizing WNDListSize failed");
            return false;
        }
        logNormalInt("Resize WNDListSize to ", static_cast<std::int32_t>(grown));
    }
    if (phase == WatchPhase::raise) {
        if (known(window.id))
            return true;
        const std::optional<std::string> title = desktop.title(window.id, maxWindowTitle);
        // Closed since the list was read: nothing to raise, nothing to note.
        if (!title)
            return true;
        if (*title != "MSCTFIME UI" && *title != "Default IME") {
            logNormal("Set UI top: ", title->c_str());
            desktop.keepAbove(window.id);
            logNormal("Set UI top: ", "Complete");
        }
    }
    windows_[count_++] = window.id;
    return true;
}

bool WatchedWindows::known(platform::WindowId window) const {
    const auto end = windows_.begin() + static_cast<std::ptrdiff_t>(count_);
    return std::find(windows_.begin(), end, window) != end;
}

void startTopWindowWatch(std::uint32_t processId, bool allWindows) {
    Enforcement& state = enforcement();
    if (state.watcher.joinable())
        stopTopWindowWatch();
    std::unique_ptr<platform::DesktopWindows> desktop = platform::DesktopWindows::open();
    if (!desktop) {
        if (!state.noDisplayLogged) {
            state.noDisplayLogged = true;
            logWarning("Set UI top: ", "no X display, windows are not kept on top");
        }
        return;
    }
    try {
        state.desktop = std::move(desktop);
        state.windows.emplace(processId, allWindows, state.capacity.load());
        state.phase = static_cast<int>(WatchPhase::record);
        look(state);
        state.stop.emplace();
        state.watcher = std::thread(watch, std::ref(state));
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        release(state);
    } catch (const std::system_error& failure) {
        // The call runs without the watch.
        logError("Set UI top: watcher thread not started: ", failure.what());
        release(state);
    }
}

void stopTopWindowWatch() {
    Enforcement& state = enforcement();
    if (state.stop)
        state.stop->set();
    if (state.watcher.joinable())
        state.watcher.join();
    release(state);
}

std::size_t topWindowListCapacity() {
    return enforcement().capacity;
}

} // namespace quillar::service
