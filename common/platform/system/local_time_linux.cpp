// The local calendar with localtime_r, which knows the zone's offset.
#include "platform/system/local_time.h"

#include <ctime>
#include <limits>

namespace quillar::platform {

// Dates past January 2038 must show as they are.
static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "time_t must hold 64-bit seconds");

bool toLocalCalendar(std::int64_t secondsSince1970, LocalCalendar& out) {
    const std::time_t moment = secondsSince1970;
    std::tm calendar{};
    if (::localtime_r(&moment, &calendar) == nullptr ||
        calendar.tm_year > std::numeric_limits<int>::max() - 1900)
        return false;
    out.year = calendar.tm_year + 1900;
    out.month = calendar.tm_mon + 1;
    out.day = calendar.tm_mday;
    out.hour = calendar.tm_hour;
    out.minute = calendar.tm_min;
    out.second = calendar.tm_sec;
    out.offsetSeconds = calendar.tm_gmtoff;
    return true;
}

} // namespace quillar::platform
