// Finding, reading and changing entries.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/result_code.h"
#include "json_maps.h"
#include "json/jsonmap.h"
#include "json/jsonmap_search.h"

namespace quillar {
namespace {

using testing::entriesOf;
using testing::mapOf;

// Exercises a map that keeps its entries sorted by key without regard to letter case and finds
// them by binary search. Values are set first, which places each key in order, and are then read
// back raw, decoded through flag entries, or as int and bool. Some tests write into the entries
// directly to reach states that the setters do not produce. The map has a fixed capacity, so full
// and nearly full maps are covered as well. The helper here makes keys whose mixed case would
// upset any order that does not fold letters.
std::string keyName(int i) {
    // Mixed letter case, so that the order depends on folding.
    return (i % 2 == 0 ? "Key" : "kEY") + std::to_string(1000 + i);
}

TEST(jsonSearch, FindsEveryKeyInAnyCaseAndNothingElse) {
    // Empty, tiny, just below and at a power of two, and full at 128: the sizes where the halving
    // of a binary search most easily goes wrong by one.
    for (int size : {0, 1, 2, 3, 4, 7, 64, 127, 128}) {
        JsonMapPtr map(newJsonMap());
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(setJsonMapValue(map.get(), keyName(i).c_str(), std::to_string(i).c_str()), 0);
        for (int i = 0; i < size; ++i) {
            std::string lower = "key" + std::to_string(1000 + i);
            std::string upper = "KEY" + std::to_string(1000 + i);
            EXPECT_EQ(getJsonMapRawValue(map.get(), lower.c_str()), std::to_string(i)) << size;
            EXPECT_EQ(getJsonMapRawValue(map.get(), upper.c_str()), std::to_string(i)) << size;
        }
        // Before, between and after the keys present, and the first key past the last one.
        const std::string next = "key" + std::to_string(1000 + size);
        // These fall before the first key, right after it ("key1000x") and past the last, so the
        // search has to end without a match at both ends and in the middle.
        for (const std::string& absent : {std::string(), std::string("A"), std::string("key0999"),
                                          std::string("key1000x"), next, std::string("zzz")}) {
            EXPECT_EQ(getJsonMapRawValue(map.get(), absent.c_str()), std::nullopt)
                << size << ' ' << absent;
        }
    }
}

TEST(jsonSearch, CopiesBinaryDataWhenTheValueIsMissing) {
    JsonMapPtr map = mapOf({{"a", "1"}, {"blob", "x"}, {"c", "3"}});
    // An adapter attaches a byte block in place of a text.
    const char bytes[] = {'b', '\0', 'y', '\xff'};
    // Index 1 holds "blob" because the entries are sorted: a, blob, c.
    QuillarJsonEntry& entry = map->entries[1];
    // The old text is released before the pointer is cleared, since nothing else would still refer
    // to it.
    std::free(entry.value);
    entry.value = nullptr;
    entry.binaryData = const_cast<char*>(bytes);
    // The length is stored with the data because the block contains a zero byte, which would end a
    // plain C string after one character.
    entry.binaryLength = sizeof bytes;
    EXPECT_EQ(getJsonMapRawValue(map.get(), "BLOB"), std::string(bytes, sizeof bytes));
    // Takes the local array out of the map, which must not keep a pointer to it. With neither text
    // nor bytes the entry reads as missing.
    entry.binaryData = nullptr;
    EXPECT_EQ(getJsonMapRawValue(map.get(), "blob"), std::nullopt);
}

TEST(jsonSearch, RefusesBoundsOutsideTheEntries) {
    JsonMapPtr map = mapOf({{"a", "1"}, {"b", "2"}});
    // Both bounds are inclusive, so 0 and 1 span the two entries and an upper bound of 2 is
    // already outside.
    EXPECT_EQ(BinarySearchQuillarJsonMap(map.get(), 0, 1, "b"), "2");
    EXPECT_EQ(BinarySearchQuillarJsonMap(map.get(), -1, 1, "a"), std::nullopt);
    EXPECT_EQ(BinarySearchQuillarJsonMap(map.get(), 0, 2, "a"), std::nullopt);
    map->count = 1000; // spoiled in place: only the 128 entries are ever read
    EXPECT_EQ(getJsonMapRawValue(map.get(), "zzz"), std::nullopt);
    // Restored before the map is destroyed, so that its cleanup works with the true count.
    map->count = 2;
}

TEST(jsonSet, ReplacesInAnyCaseKeepingTheFirstKey) {
    JsonMapPtr map(parseJsonMap(R"({"SessionId": "old", "FunctionName": "Echo"})"));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(setJsonMapValue(map.get(), "SESSIONID", "new"), 0);
    // A null value is stored as an entry without text and not refused or treated as a removal; the
    // helper shows it as "<null>".
    EXPECT_EQ(setJsonMapValue(map.get(), "aaa", nullptr), 0);
    EXPECT_EQ(setJsonMapValue(map.get(), "functionname", nullptr), 0);
    // The order ignores case: by plain character codes "aaa" would come after both capitals. The
    // stored spellings stay "SessionId" and "FunctionName" although the later calls used others.
    EXPECT_EQ(entriesOf(map.get()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"aaa", "<null>"}, {"FunctionName", "<null>"}, {"SessionId", "new"}}));
    // The number is stored as decimal text under "Result", so it reads back like any other value.
    EXPECT_EQ(setJsonMapResult(map.get(), -61001), 0);
    EXPECT_EQ(getJsonMapRawValue(map.get(), "Result"), "-61001");
    EXPECT_EQ(setJsonMapValue(nullptr, "a", "b"), jsonMapNotSet);
    EXPECT_EQ(setJsonMapValue(map.get(), nullptr, "b"), jsonMapNotSet);
}

TEST(jsonSet, AFullMapRefusesANewKeyAndStaysIntact) {
    auto& log = testing::LogCapture::get();
    JsonMapPtr map(newJsonMap());
    for (int i = 0; i < QUILLAR_JSONMAP_CAPACITY; ++i)
        ASSERT_EQ(setJsonMapValue(map.get(), keyName(i).c_str(), "v"), 0);
    const auto before = entriesOf(map.get());
    // Empties the log, so that the list taken below holds only what the refused call wrote.
    log.take();
    EXPECT_EQ(setJsonMapValue(map.get(), "Extra", "secret-value"), ResultCode::mapFull);
    const std::vector<std::string> messages = log.takeMessages();
    // Compared as a whole list: exactly one message, with the key in it but not the value, which
    // may be confidential.
    EXPECT_EQ(messages, std::vector<std::string>{"[Error] JsonMap full, key refused: Extra"});
    EXPECT_EQ(map->count, QUILLAR_JSONMAP_CAPACITY);
    EXPECT_EQ(entriesOf(map.get()), before);
    EXPECT_EQ(map->sourceText, nullptr);
    // A key already present can still change.
    EXPECT_EQ(setJsonMapValue(map.get(), keyName(5).c_str(), "w"), 0);
    EXPECT_EQ(getJsonMapRawValue(map.get(), keyName(5).c_str()), "w");
}

TEST(jsonRead, IntReadsLikeAtoiWithTrueAndFalse) {
    // Reading stops at the first character that does not fit: "1e3" gives 1 and "0x10" gives 0.
    // Numbers beyond the int range are held at INT_MAX or INT_MIN instead of wrapping, and a space
    // after the sign gives 0.
    const std::vector<std::pair<std::string, int>> cases = {{"42", 42},
                                                            {"  -7x", -7},
                                                            {"+3", 3},
                                                            {"\t\n12", 12},
                                                            {"TRUE", 1},
                                                            {"False", 0},
                                                            {"abc", 0},
                                                            {"", 0},
                                                            {"1e3", 1},
                                                            {"2147483647", INT_MAX},
                                                            {"99999999999", INT_MAX},
                                                            {"-2147483648", INT_MIN},
                                                            {"-99999999999", INT_MIN},
                                                            {"- 5", 0},
                                                            {"0x10", 0}};
    for (const auto& [text, expected] : cases) {
        JsonMapPtr map = mapOf({{"timeout", text}});
        EXPECT_EQ(getJsonMapInt(map.get(), "TimeOut"), expected) << '"' << text << '"';
    }
    JsonMapPtr empty(newJsonMap());
    // A missing key gives 0, the same as a stored "0", so a caller that must tell them apart has
    // to read the text.
    EXPECT_EQ(getJsonMapInt(empty.get(), "timeout"), 0);
}

// The whole text has to match: "true " with a trailing space is false, and so is "1", although the
// int reader turns "true" into 1.
TEST(jsonRead, BoolTrueOnlyForTrueInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"TRUE", true}, {"tRuE", true},  {"yes", false},
        {"1", false},   {"", false},    {"true ", false}};
    for (const auto& [text, expected] : cases) {
        JsonMapPtr map = mapOf({{"hide_result", text}});
        EXPECT_EQ(getJsonMapBool(map.get(), "HIDE_RESULT"), expected) << text;
    }
    JsonMapPtr empty(newJsonMap());
    EXPECT_FALSE(getJsonMapBool(empty.get(), "hide_result"));
}

TEST(jsonRead, ValueReadsThroughTheParameterFlags) {
    // A second entry, named after the key plus a suffix, says how its value is encoded, and the
    // suffix is found in any case. One flag turns "*" into a backslash, the other marks Base64.
    JsonMapPtr map = mapOf({{"Path", "C:*Temp"},
                            {"path_quillarflag", "true"},
                            {"Mode", "MTI="},
                            {"Mode_QuillarBase64Flag", "True"}});
    EXPECT_EQ(getJsonMapValue(map.get(), "path"), "C:\\Temp");
    // The raw read skips the flags and returns the text as stored.
    EXPECT_EQ(getJsonMapRawValue(map.get(), "path"), "C:*Temp");
    // The int reader works on the decoded text "12"; reading "MTI=" directly would give 0.
    EXPECT_EQ(getJsonMapInt(map.get(), "mode"), 12);
    EXPECT_EQ(getJsonMapValue(map.get(), "missing"), std::nullopt);
}

} // namespace
} // namespace quillar
