// Number parsing and its per-thread status.
#include <gtest/gtest.h>

#include "base/result_code.h"
#include "toolbox/numbers.h"
#include <thread>

namespace quillar {
namespace {

// Checks decimal and hexadecimal parsing through tables that pair an input text with the expected
// value and status. A row is parsed first and its status read afterwards, because the status is
// kept apart from the return value and describes the latest parse on the calling thread. Failed
// rows expect the value 0, so only the status tells them from a parsed zero. The last test uses a
// second thread to show that the status is not shared.
struct ParseCase {
    const char* text;
    std::int32_t value;
    int status;
};

TEST(toolboxNumbers, parseDecimalStrictAndLoose) {
    // The smallest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // a 32-bit int.
    const ParseCase strict[] = {
        {"-12", -12, 0},
        {"0042", 42, 0},
        {"2147483647", 2147483647, 0},
        {"-2147483648", -2147483647 - 1, 0},
        {"2147483648", 0, ResultCode::notANumber},
        {"12a", 0, ResultCode::notANumber},
        {" 12", 0, ResultCode::notANumber},
        {"+12", 0, ResultCode::notANumber},
        {"1-2", 0, ResultCode::notANumber},
        {"-", 0, ResultCode::notANumber},
        {"", 0, ResultCode::notANumber},
        {nullptr, 0, ResultCode::missingNumber},
    };
    for (const ParseCase& c : strict) {
        EXPECT_EQ(parseDecimal(c.text, true), c.value) << (c.text ? c.text : "(null)");
        EXPECT_EQ(lastParseStatus(), c.status) << (c.text ? c.text : "(null)");
        EXPECT_EQ(lastParseFailed(), c.status != 0);
    }
    // Loose parsing skips leading blanks, takes one sign and stops at the first other character,
    // but a digit must follow the sign directly, so "- 1" fails.
    const ParseCase loose[] = {
        {"  +12a", 12, 0},
        {"\t-7 ", -7, 0},
        {"99999999999", 0, ResultCode::notANumber},
        {"abc", 0, ResultCode::notANumber},
        {"- 1", 0, ResultCode::notANumber},
    };
    for (const ParseCase& c : loose) {
        EXPECT_EQ(parseDecimal(c.text, false), c.value) << c.text;
        EXPECT_EQ(lastParseStatus(), c.status) << c.text;
    }
}

TEST(toolboxNumbers, parseHexReadsUpToTheFirstOtherCharacter) {
    const ParseCase cases[] = {
        {"ff", 255, 0},
        {"  0x1A", 26, 0},
        {"-0X10", -16, 0},
        {"7fffffff", 2147483647, 0},
        {"80000000", 0, ResultCode::notANumber},
        {"12zz", 0x12, 0},
        {"0x", 0, 0}, // the "0" is the number, the "x" ends it
        {"zz", 0, ResultCode::notANumber},
        {"", 0, ResultCode::notANumber},
        {nullptr, 0, ResultCode::missingNumber},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parseHex(c.text), c.value) << (c.text ? c.text : "(null)");
        EXPECT_EQ(lastParseStatus(), c.status) << (c.text ? c.text : "(null)");
    }
}

TEST(toolboxNumbers, statusBelongsToTheParsingThread) {
    parseDecimal("x", true);
    ASSERT_TRUE(lastParseFailed());
    // Starting at -1 means that a later 0 can only have been written by the thread.
    int otherBefore = -1;
    int otherAfter = -1;
    std::thread other([&] {
        otherBefore = lastParseStatus();
        parseDecimal("5", true);
        otherAfter = lastParseStatus();
    });
    other.join();
    EXPECT_EQ(otherBefore, 0);
    EXPECT_EQ(otherAfter, 0);
    EXPECT_EQ(lastParseStatus(), ResultCode::notANumber);
}

} // namespace
} // namespace quillar
