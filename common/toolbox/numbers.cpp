// Number parsing with a status per thread, read back with lastParseStatus/lastParseFailed.
#include "toolbox/numbers.h"

#include <limits>

#include "base/ascii.h"
#include "base/result_code.h"

namespace quillar {

namespace {

// Turns C strings into 32-bit integers and reports failure beside the value, because 0 is also a
// valid result. parseDecimal and parseHex hand the text they accept to convert, which sets the
// status on success as well as on failure. A caller must therefore read the status on the same
// thread before its next parse overwrites it.
thread_local int parseStatus = 0;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c, int base) {
    // The base filters the letters: 'a' is 10, so it ends a decimal number but counts in base 16.
    const int value = hexDigitValue(c);
    return value < base ? value : -1;
}

// Leading blanks, a sign, (base 16) an optional "0x", then digits up to the first other
// character. Sets the status; no digits or a value outside 32 bits fail.
std::int32_t convert(const char* text, int base) {
    const char* p = text;
    while (isBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The prefix is skipped only when a digit follows, so "0xg" reads as 0 and stops at the x.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2], 16) >= 0)
        p += 2;
    // The limit is 2147483648, one above the largest result, because "-2147483648" is valid; the
    // same digits without the minus fail below.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    bool anyDigit = false;
    bool overflow = false;
    for (int digit = digitValue(*p, base); digit >= 0; digit = digitValue(*++p, base)) {
        anyDigit = true;
        // Adding stops once the limit is passed, so a long row of digits cannot overflow the
        // 64-bit value.
        if (!overflow) {
            value = value * base + digit;
            overflow = value > limit;
        }
    }
    if (!anyDigit || overflow || (!negative && value == limit)) {
        parseStatus = ResultCode::notANumber;
        return 0;
    }
    parseStatus = 0;
    return static_cast<std::int32_t>(negative ? -value : value);
}

} // namespace

std::int32_t parseDecimal(const char* text, bool strict) {
    if (text == nullptr) {
        parseStatus = ResultCode::missingNumber;
        return 0;
    }
    if (strict) {
        // " 12", "+12" and "12a" fail here, although convert would read 12 from each. An empty
        // text passes this loop and fails in convert for want of a digit.
        for (const char* p = text; *p != '\0'; ++p) {
            const bool allowed = (*p >= '0' && *p <= '9') || (*p == '-' && p == text);
            if (!allowed) {
                parseStatus = ResultCode::notANumber;
                return 0;
            }
        }
    }
    return convert(text, 10);
}

std::int32_t parseHex(const char* text) {
    if (text == nullptr) {
        parseStatus = ResultCode::missingNumber;
        return 0;
    }
    return convert(text, 16);
}

int lastParseStatus() {
    return parseStatus;
}

bool lastParseFailed() {
    return parseStatus == ResultCode::notANumber || parseStatus == ResultCode::missingNumber;
}

} // namespace quillar
