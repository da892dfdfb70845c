// Moments as dates and times of the local calendar, with the zone's offset from UTC.
#pragma once

#include <cstdint>

namespace quillar::platform {

struct LocalCalendar {
    int year, month, day, hour, minute, second;
    long offsetSeconds; // east of UTC positive, as the zone had it at that moment
};

// The seconds since 1970 (UTC) in the local zone ($TZ, else the system's zone); false when the
// moment cannot be shown (its year does not fit).
bool toLocalCalendar(std::int64_t secondsSince1970, LocalCalendar& out);

} // namespace quillar::platform
