// The local calendar with the system's time zone and the rules it had in the moment's year
// (GetTimeZoneInformationForYear, SystemTimeToTzSpecificLocalTime); the offset is what that
// conversion applied.
#include "platform/system/local_time.h"

#include <windows.h>

namespace quillar::platform {
namespace {

// FILETIME counts 100 ns steps since 1601-01-01 (UTC).
constexpr long long stepsPerSecond = 10000000LL;
constexpr long long secondsBefore1970 = 11644473600LL;
// The last second whose FILETIME fits its signed 64 bits; a later calendar year than
// SYSTEMTIME's last (30827) is refused by the conversions themselves.
constexpr long long lastSecond = 922337203685LL - secondsBefore1970;

FILETIME fileTimeOf(long long steps) {
    const auto value = static_cast<unsigned long long>(steps);
    return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

long long stepsOf(const FILETIME& time) {
    return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                  time.dwLowDateTime);
}

} // namespace

bool toLocalCalendar(std::int64_t secondsSince1970, LocalCalendar& out) {
    // Windows' calendar begins in 1601.
    if (secondsSince1970 < -secondsBefore1970 || secondsSince1970 > lastSecond)
        return false;
    const FILETIME universalTime =
        fileTimeOf((secondsSince1970 + secondsBefore1970) * stepsPerSecond);
    SYSTEMTIME universal{};
    if (!::FileTimeToSystemTime(&universalTime, &universal))
        return false;
    // The zone's rules of that year (they change over the years), applied to the moment.
    TIME_ZONE_INFORMATION zone{};
    if (!::GetTimeZoneInformationForYear(universal.wYear, nullptr, &zone))
        return false;
    SYSTEMTIME local{};
    if (!::SystemTimeToTzSpecificLocalTime(&zone, &universal, &local))
        return false;
    FILETIME localTime{};
    if (!::SystemTimeToFileTime(&local, &localTime))
        return false;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    out.offsetSeconds =
        static_cast<long>((stepsOf(localTime) - stepsOf(universalTime)) / stepsPerSecond);
    return true;
}

} // namespace quillar::platform
