// Text operations: splitting, replacing, prefixes, ranges and alignment.
#include "toolbox/text.h"
#include <gtest/gtest.h>

namespace quillar {
namespace {

using Parts = std::vector<std::string>;

// Pins down the text helpers with small inputs and exact results, mostly at their edges: empty
// texts, null pointers, overlaps and ranges beyond the end. The helpers are called directly and
// share no state, so the order of the tests does not matter. Where a result is optional, a missing
// value is kept apart from an empty text.
TEST(toolboxText, splitKeepsEmptyPartsAndClosesATrailingSeparator) {
    struct Case {
        const char* text;
        const char* separator;
        Parts parts;
    };
    // One more part than separators comes back: "a,b," has two and gives three parts. An empty or
    // null text or separator gives no parts at all.
    const Case cases[] = {
        {"a,b,", ",", {"a", "b", ""}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a", ",", {"a"}},
        {",", ",", {"", ""}},
        {"x::y::", "::", {"x", "y", ""}},
        {"", ",", {}},
        {"a,b", "", {}},
        {nullptr, ",", {}},
        {"a,b", nullptr, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitText(c.text, c.separator), c.parts)
            << (c.text ? c.text : "(null)") << " at " << (c.separator ? c.separator : "(null)");
    }
}

TEST(toolboxText, replaceAllScansLeftToRightWithoutOverlap) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        std::optional<std::string> result;
    };
    // Inserted text is not scanned again, otherwise replacing "ab" by "abab" would never end. In
    // "aaa" the first two letters are taken and the third stays, giving "ba".
    const Case cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "::", "a::b::c"},
        {"abab", "ab", "abab", "abababab"},
        {"abc", "", "x", "abc"},
        {"abc", nullptr, "x", "abc"},
        {"abc", "b", nullptr, "ac"},
        {"", "a", "b", ""},
        {nullptr, "a", "b", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replaceAll(c.text, c.search, c.replacement), c.result)
            << (c.text ? c.text : "(null)");
    }
}

TEST(toolboxText, startsWithIsCaseSensitiveAndTreatsMissingTextsAsDescribed) {
    // The prefix is the first argument and the text the second.
    EXPECT_TRUE(startsWith("Quill", "Quillar"));
    EXPECT_TRUE(startsWith("", "Quillar"));
    EXPECT_TRUE(startsWith(nullptr, "Quillar"));
    EXPECT_TRUE(startsWith(nullptr, nullptr));
    EXPECT_FALSE(startsWith("quill", "Quillar"));
    EXPECT_FALSE(startsWith("Quillar!", "Quillar"));
    EXPECT_FALSE(startsWith("Q", nullptr));
}

TEST(toolboxText, subTextCopiesTheRangeAndNeverReadsPastTheText) {
    // The end is exclusive: 1 to 4 takes the characters at 1, 2 and 3.
    EXPECT_EQ(subText("abcdef", 1, 4), "bcd");
    EXPECT_EQ(subText("abcdef", 2, 2), "");
    EXPECT_EQ(subText("abc", 1, 100), "bc");
    EXPECT_EQ(subText("abc", 50, 100), "");
    EXPECT_EQ(subText("abcdef", 4, 1), std::nullopt);
    EXPECT_EQ(subText(nullptr, 0, 1), std::nullopt);
}

TEST(toolboxText, smallHelpers) {
    // Only ASCII letters are lowered; the bytes of "Ö" pass through unchanged.
    EXPECT_EQ(toLowerCopy("AbC-Ö9"), "abc-Ö9");
    EXPECT_EQ(toLowerCopy(nullptr), std::nullopt);
    EXPECT_EQ(dupText("x"), "x");
    EXPECT_EQ(dupText(nullptr), std::nullopt);

    EXPECT_EQ(rightAlign16("1.2.3"), "           1.2.3");
    EXPECT_EQ(rightAlign16(""), std::string(16, ' '));
    EXPECT_EQ(rightAlign16("0123456789abcdef"), "0123456789abcdef");
    EXPECT_EQ(rightAlign16(nullptr), std::nullopt);

    EXPECT_TRUE(endsWithDisplayName("AdapterDisplayName.txt"));
    EXPECT_TRUE(endsWithDisplayName("DisplayName.txt"));
    EXPECT_FALSE(endsWithDisplayName("isplayName.txt"));
    EXPECT_FALSE(endsWithDisplayName("AdapterDisplayname.txt"));
    EXPECT_FALSE(endsWithDisplayName(nullptr));
}

} // namespace
} // namespace quillar
