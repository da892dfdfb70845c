// Raising the windows an adapter opens above the browser during a call.
#pragma once

#include <cstdint>

namespace quillar::service {

// Starts keeping the windows of this process (or, with allWindows, of every program) on top
// until stopTopWindowEnforcement. Without a way to do so on this desktop it does nothing.
using TopWindowStart = void (*)(std::uint32_t processId, bool allWindows);
using TopWindowStop = void (*)();

// The enforcement is installed by the desktop layer; none installed: adapter calls run as they are.
void setTopWindowEnforcement(TopWindowStart start, TopWindowStop stop);
// Calls of several sessions may ask at once: the one enforcement runs while any of them runs,
// over every program's windows while any of them asks for that. Each start is ended by one stop
// with the same allWindows.
void startTopWindowEnforcement(std::uint32_t processId, bool allWindows);
void stopTopWindowEnforcement(bool allWindows);

} // namespace quillar::service
