// Random bytes, run ids and the local-time text.
#pragma once

#include <cstddef>
#include <string>

namespace quillar {

bool randomBytes(void* buffer, std::size_t count);
// 8 characters of 0-9 and A-Z from random bytes, then "_SID".
std::string makeRunId();
// "YYYY-MM-DD hh-mm-ss" of the local calendar; "Unknow time" when it cannot be read.
std::string timeText();

} // namespace quillar
