// Reading request text into a map.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_maps.h"
#include "json/jsonmap.h"

namespace quillar {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using testing::entriesOf;

// One accepted text with the entries it must give. The name becomes part of the test name, so it
// needs to be unique and free of spaces and punctuation.
struct ParseCase {
    const char* name;
    std::string text;
    Entries expected; // in map order
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseAccepted : public ::testing::TestWithParam<ParseCase> {};

// Escapes are decoded in the values, but sourceText must still equal the input byte for byte, so
// decoding must not write into the kept text.
TEST_P(ParseAccepted, GivesEntriesInKeyOrderAndKeepsTheText) {
    const ParseCase& c = GetParam();
    JsonMapPtr map(parseJsonMap(c.text.c_str()));
    // ASSERT, because the lines below dereference the map.
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(entriesOf(map.get()), c.expected);
    ASSERT_NE(map->sourceText, nullptr);
    EXPECT_EQ(std::string(map->sourceText), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    json, ParseAccepted,
    ::testing::Values(
        ParseCase{"SessionAndFunction",
                  R"({"SessionId": "", "FunctionName": "Echo"})",
                  {{"FunctionName", "Echo"}, {"SessionId", ""}}},
        // Lower-case folding puts '_' (0x5F) before letters; upper-case folding would not.
        ParseCase{"CaseInsensitiveOrder",
                  R"({"b": "1", "_x": "2", "A": "3", "a1": "4"})",
                  {{"_x", "2"}, {"A", "3"}, {"a1", "4"}, {"b", "1"}}},
        ParseCase{"DuplicatesStay", R"({"Key": "1", "KEY": "2"})", {{"KEY", "2"}, {"Key", "1"}}},
        ParseCase{"BareWords",
                  R"({"n": 12, "b": true, "z": null})",
                  {{"b", "true"}, {"n", "12"}, {"z", "null"}}},
        ParseCase{"KeysKeepTheirEscapes", R"({"a\"b": "c"})", {{"a\\\"b", "c"}}},
        // An escaped backslash is not decoded; the backslash-n behind it is.
        ParseCase{"EscapedBackslash", R"({"k": "a\\nb"})", {{"k", "a\\\nb"}}},
        ParseCase{"DecodedEscapes", R"({"k": "1\r2\n3\t4\"5"})", {{"k", "1\r2\n3\t4\"5"}}},
        ParseCase{
            "ListedUnicodeEscapes", R"({"k": "\u000f\u000e\u001b"})", {{"k", "\x0f\x0e\x1b"}}},
        ParseCase{
            "OtherEscapesStay", R"({"k": "\u0041\/\b\f\u000F"})", {{"k", R"(\u0041\/\b\f\u000F)"}}},
        // Inner tokens pair up like top-level ones; a container becomes a value verbatim.
        ParseCase{"NestedObject",
                  R"({"a": {"b": "c"}, "d": "e"})",
                  {{"a", R"({"b": "c"})"}, {"b", "c"}, {"d", "e"}}},
        ParseCase{"NestedArray",
                  R"({"a": [1, 2], "b": "c"})",
                  {{"1", "2"}, {"a", "[1, 2]"}, {"b", "c"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

TEST(jsonParse, RefusesBrokenTextWithTheTwoErrorLines) {
    auto& log = testing::LogCapture::get();
    // "{}" is valid JSON but has no pair, so it is refused like the broken texts. The others cover
    // missing or mismatched brackets, an extra brace, an unknown escape, bad hex digits and a
    // string without its end.
    const std::vector<std::string> refused = {"",
                                              "{}",
                                              "abc",
                                              R"({"a": "b")",
                                              R"({"a": "b\x"})",
                                              R"({"a": [1, 2}})",
                                              R"({"a": "b"}})",
                                              R"({"a": "\u00zz"})",
                                              R"({"a": "b)"};
    for (const std::string& text : refused) {
        log.take();
        EXPECT_EQ(parseJsonMap(text.c_str()), nullptr) << text;
        const std::vector<std::string> messages = log.takeMessages();
        // Comparing the whole list fixes the order of the two lines and rules out a third.
        EXPECT_EQ(messages, (std::vector<std::string>{"[Error] jsmn parse error",
                                                      "[Error] Error json: " + text}))
            << text;
    }
    // A null pointer gives null like a refused text; its log is left unchecked here.
    EXPECT_EQ(parseJsonMap(nullptr), nullptr);
}

// Two pairs give {"k0": "v0", "k1": "v1"}. The comma goes in front of every pair but the first, so
// none trails, and zero pairs give "{}".
std::string objectWithPairs(int pairs) {
    std::string text = "{";
    for (int i = 0; i < pairs; ++i) {
        text +=
            (i > 0 ? ", \"k" : "\"k") + std::to_string(i) + "\": \"v" + std::to_string(i) + "\"";
    }
    return text + "}";
}

TEST(jsonParse, TakesAtMost128Pairs) {
    // The text is a temporary that is gone after this statement, yet the entries are read below.
    // The map must therefore hold its own copies and not point into the caller's text.
    JsonMapPtr full(parseJsonMap(objectWithPairs(128).c_str()));
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->count, 128);
    for (int i = 0; i < 128; ++i) {
        // The capital K differs from the stored "k0", "k1" and so on, so the lookup has to ignore
        // case in a full map too.
        const std::string key = "K" + std::to_string(i);
        EXPECT_EQ(getJsonMapRawValue(full.get(), key.c_str()), "v" + std::to_string(i));
    }
    // One pair too many refuses the whole text; the first 128 are not kept.
    EXPECT_EQ(parseJsonMap(objectWithPairs(129).c_str()), nullptr);
}

TEST(jsonParse, ShowsOnlyTheBeginningOfALargeRefusedText) {
    auto& log = testing::LogCapture::get();
    log.take();
    // The string is never closed, so the parser refuses it after more than a megabyte of text.
    const std::string text = "{\"a\": \"" + std::string(1 << 20, 'x');
    EXPECT_EQ(parseJsonMap(text.c_str()), nullptr);
    const std::vector<std::string> messages = log.takeMessages();
    ASSERT_EQ(messages.size(), 2u);
    // The line holds exactly the first jsonErrorTextShown characters, with no mark to show that
    // the text was cut.
    EXPECT_EQ(messages[1], "[Error] Error json: " + text.substr(0, jsonErrorTextShown));
}

TEST(jsonParse, DestroyReleasesAndClearsTheHolder) {
    // Held as a bare pointer because destroyJsonMap takes its address in order to set it to null.
    JsonMap* map = parseJsonMap(R"({"a": "1", "b": "2"})");
    ASSERT_NE(map, nullptr);
    destroyJsonMap(&map);
    EXPECT_EQ(map, nullptr);
    destroyJsonMap(&map); // a second call finds nothing to free
    // The address itself may be null as well.
    destroyJsonMap(nullptr);
}

} // namespace
} // namespace quillar
