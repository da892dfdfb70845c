// Big5 text to UTF-8: known characters, bytes that are not Big5, and texts longer than one
// conversion step.
#include <gtest/gtest.h>

#include <string>

#include "platform/system/codepage.h"

namespace quillar::platform {
namespace {

const std::string unknown = "\xEF\xBF\xBD"; // U+FFFD

struct Case {
    const char* name;
    std::string big5;
    std::string utf8;
};

TEST(platformCodepage, decodesBig5AndMarksEachBadByte) {
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii", "Alpha 1.0\r\n", "Alpha 1.0\r\n"},
        {"two characters", "\xA4\xB8\xA5\xF3", "元件"},
        {"mixed with ascii",
         "v\xA4\xB8"
         "2",
         "v元2"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"euro sign of code page 950", "\xA3\xE1", "€"},
        {"lead byte that starts nothing",
         "\x81"
         "A",
         unknown + "A"},
        {"lone high byte", "\xFF", unknown},
        {"trail byte out of range, next byte kept", "\xA4 x", unknown + " x"},
        {"lead byte cut off at the end", "ok\xA4", "ok" + unknown},
        {"bad byte between characters", "\xA4\xB8\xFF\xA5\xF3", "元" + unknown + "件"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(big5ToUtf8(c.big5), c.utf8) << c.name;
}

// Output larger than one conversion step, with bad bytes spread over it, so that steps end in
// the middle of characters and next to the bad bytes.
TEST(platformCodepage, longTextDecodesWhole) {
    std::string big5;
    std::string utf8;
    for (int i = 0; i < 5000; ++i) {
        big5 += "\xA4\xB8";
        utf8 += "元";
        if (i % 337 == 0) {
            big5 += i % 2 ? "\xFF" : "z";
            utf8 += i % 2 ? unknown : "z";
        }
    }
    big5 += "\xA5";
    utf8 += unknown;
    EXPECT_EQ(big5ToUtf8(big5), utf8);
}

} // namespace
} // namespace quillar::platform
