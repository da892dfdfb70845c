// Version comparison.
#include <gtest/gtest.h>

#include "base/result_code.h"
#include "log_capture.h"
#include "toolbox/version.h"

namespace quillar {
namespace {

// Compares version texts through a table and checks the log lines written when parts are not
// numbers. The result is a code and not just an order: -1, 0 and 1 order the versions, 2 means
// that text parts differ and 3 that the number of parts differs. Malformed and null versions give
// result codes of their own. Further tests cover the length at which a text is cut and the count
// of log entries.
TEST(toolboxVersion, compareTable) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    // Parts compare as numbers, so 10 is above 9 and "01" equals "1". An empty part is refused,
    // yet a blank version passes as one without parts.
    const Case cases[] = {
        {"1.2.10", "1.2.9", 1},
        {"1.2.9", "1.2.10", -1},
        {"1.01", "1.1", 0},
        {"1.10", "1.9", 1},
        {"1,2", "1.2", 0},
        {" 1 . 2 ", "1.2", 0},
        {"1.2", "1.2.0", 3},
        {"", "1", 3},
        {"", "", 0},
        {"   ", "", 0},
        {"1.a", "1.a", 0},
        {"1.a", "1.b", 2},
        {"1.2", "1.b", 2},
        {"1.-2", "1.1", -1},
        {"1..2", "1.2.3", ResultCode::badParameter},
        {"1.2.", "1.2.3", ResultCode::badParameter},
        {"1.2", "1.", ResultCode::badParameter},
        {"99999999999.1", "99999999999.1", 0}, // too large for a number: compared as text
        {"99999999999", "99999999998", 2},
        {nullptr, "1", ResultCode::unreadable},
        {"1", nullptr, ResultCode::unreadable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersion(c.a, c.b), c.result)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}

TEST(toolboxVersion, aTextLongerThanTheRoomIsCutThere) {
    const std::string longA = "1." + std::string(600, '7');
    // 2 + 509 = 511, so the eights lie just behind the cut.
    const std::string longB = "1." + std::string(509, '7') + "8888";
    // Both are cut after 511 characters, so the parts compared are the same text.
    EXPECT_EQ(compareVersion(longA.c_str(), longB.c_str()), 0);
    // 511 characters still fit; one more cuts the last part away.
    const std::string fits = std::string(509, '1') + ".2";
    // 510 + 2 = 512 characters; the cut removes the "2" and leaves a trailing dot, hence the
    // refusal.
    const std::string cut = std::string(510, '1') + ".2";
    EXPECT_EQ(compareVersion(fits.c_str(), (std::string(509, '1') + ".3").c_str()), -1);
    EXPECT_EQ(compareVersion(cut.c_str(), cut.c_str()), ResultCode::badParameter);
}

TEST(toolboxVersion, textPartsAreReportedInTheLog) {
    testing::LogCapture log;
    EXPECT_EQ(compareVersion("1.a", "1.a"), 0);
    EXPECT_EQ(compareVersion("2.x", "2.y"), 2);
    // One text part is enough to compare both as text, so the plain "4" is logged too.
    EXPECT_EQ(compareVersion("3.4", "3.4b"), 2);
    EXPECT_EQ(compareVersion("5.6", "5.6"), 0);
    const std::string text = log.text();
    for (const char* line : {"[Warning] Version check: String compare mode\n",
                             "[Warning]  - Version A: a\n", "[Warning]  - Version B: a\n",
                             "[Warning]  - Version A: x\n", "[Warning]  - Version B: y\n",
                             "[Warning]  - Version A: 4\n", "[Warning]  - Version B: 4b\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    std::size_t modes = 0;
    for (std::size_t at = text.find("String compare mode"); at != std::string::npos;
         at = text.find("String compare mode", at + 1))
        ++modes;
    EXPECT_EQ(modes, 3u);
}

} // namespace
} // namespace quillar
