// Wall clock (the system's precise time) and the local calendar.
#include "platform/system/clock.h"

#include <windows.h>

#include <atomic>

#include "platform/system/local_time.h"

namespace quillar::platform {
namespace {

std::atomic<WallClock> replacement{nullptr};

// FILETIME counts 100 ns steps since 1601-01-01 (UTC); this many lie before 1970.
constexpr long long stepsBefore1970 = 116444736000000000LL;

std::chrono::system_clock::time_point systemNow() {
    FILETIME time{};
    ::GetSystemTimePreciseAsFileTime(&time);
    const long long steps =
        static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime) -
        stepsBefore1970;
    using Steps = std::chrono::duration<long long, std::ratio<1, 10000000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Steps(steps)));
}

} // namespace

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
