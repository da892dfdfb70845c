// The seam where the desktop layer installs its top-window enforcement.
#include "top_windows.h"

#include <atomic>

namespace quillar::service {
namespace {

// Installed once by the desktop layer; read by the dispatcher under its lock.
std::atomic<TopWindowStart> installedStart{nullptr};
std::atomic<TopWindowStop> installedStop{nullptr};

} // namespace

void setTopWindowEnforcement(TopWindowStart start, TopWindowStop stop) {
    installedStart = start;
    installedStop = stop;
}

void startTopWindowEnforcement(std::uint32_t processId, bool allWindows) {
    if (const TopWindowStart start = installedStart.load())
        start(processId, allWindows);
}

void stopTopWindowEnforcement() {
    if (const TopWindowStop stop = installedStop.load())
        stop();
}

} // namespace quillar::service
