// Wall-clock time with the local calendar, replaceable in tests.
#pragma once

#include <chrono>

namespace quillar::platform {

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

using WallClock = std::chrono::system_clock::time_point (*)();

std::chrono::system_clock::time_point now();
// The system's clock, never the replacement of a test.
std::chrono::system_clock::time_point systemNow();
// Local calendar time of the given moment; false when it cannot be read.
bool toLocalTime(std::chrono::system_clock::time_point t, LocalTime& out);

// Tests replace the clock; null restores the system clock.
void setClockForTesting(WallClock clock);

} // namespace quillar::platform
