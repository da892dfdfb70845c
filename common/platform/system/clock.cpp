// The wall clock a test may replace, and moments in the local calendar; the system's own clock is
// in clock_<system>.cpp.
#include "platform/system/clock.h"

#include <atomic>

#include "platform/system/local_time.h"

namespace quillar::platform {
namespace {
std::atomic<WallClock> replacement{nullptr};
}

std::chrono::system_clock::time_point now() {
    const WallClock clock = replacement.load(std::memory_order_acquire);
    return clock ? clock() : systemNow();
}

bool toLocalTime(std::chrono::system_clock::time_point t, LocalTime& out) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto seconds = sinceEpoch / 1000;
    auto millis = sinceEpoch % 1000;
    if (millis < 0) { // before 1970: the millisecond field still counts up within its second
        millis += 1000;
        --seconds;
    }
    LocalCalendar calendar{};
    if (!toLocalCalendar(seconds, calendar))
        return false;
    out = {calendar.year,   calendar.month,          calendar.day, calendar.hour, calendar.minute,
           calendar.second, static_cast<int>(millis)};
    return true;
}

void setClockForTesting(WallClock clock) {
    replacement.store(clock, std::memory_order_release);
}

} // namespace quillar::platform
