// The system's wall clock.
#include "platform/system/clock.h"

namespace quillar::platform {

std::chrono::system_clock::time_point systemNow() {
    return std::chrono::system_clock::now();
}

} // namespace quillar::platform
