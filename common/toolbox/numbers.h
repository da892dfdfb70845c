// Number parsing with a status per thread: 0, ResultCode::notANumber or ResultCode::missingNumber.
#pragma once

#include <cstdint>

namespace quillar {

std::int32_t parseDecimal(const char* text, bool strict);
std::int32_t parseHex(const char* text);
// The status of the calling thread's last parse, and whether it failed.
int lastParseStatus();
bool lastParseFailed();

} // namespace quillar
