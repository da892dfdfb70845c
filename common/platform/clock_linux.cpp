// Wall clock and the local calendar.
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace quillar::platform {
namespace {
std::atomic<WallClock> replacement{nullptr};
}

std::chrono::system_clock::time_point now() {
    // Loaded once, so a change by setClockForTesting between the test and the call cannot make it
    // call null.
    const WallClock clock = replacement.load(std::memory_order_acquire);
    return clock ? clock() : std::chrono::system_clock::now();
}

bool toLocalTime(std::chrono::system_clock::time_point t, LocalTime& out) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto seconds = sinceEpoch / 1000;
    auto millis = sinceEpoch % 1000;
    // Division truncates towards zero: -1 ms gives second 0 and -1, corrected here to second -1
    // and 999.
    if (millis < 0) { // before 1970: the millisecond field still counts up within its second
        millis += 1000;
        --seconds;
    }
    const std::time_t whole = seconds;
    std::tm calendar{};
    // On failure out keeps its old values.
    if (!::localtime_r(&whole, &calendar))
        return false;
    // tm counts years from 1900 and months from 0.
    out.year = calendar.tm_year + 1900;
    out.month = calendar.tm_mon + 1;
    out.day = calendar.tm_mday;
    out.hour = calendar.tm_hour;
    out.minute = calendar.tm_min;
    out.second = calendar.tm_sec;
    out.millisecond = static_cast<int>(millis);
    return true;
}

void setClockForTesting(WallClock clock) {
    // Null brings the system clock back.
    replacement.store(clock, std::memory_order_release);
}

} // namespace quillar::platform
