// The system's precise wall clock.
#include "platform/system/clock.h"

#include <windows.h>

namespace quillar::platform {
namespace {

// FILETIME counts 100 ns steps since 1601-01-01 (UTC); this many lie before 1970.
constexpr long long stepsBefore1970 = 116444736000000000LL;

} // namespace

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

} // namespace quillar::platform
