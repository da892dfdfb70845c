// Value lookup in flat JSON records.
#include "toolbox/json_value.h"
#include <gtest/gtest.h>

namespace quillar {
namespace {

constexpr const char* record =
    R"({"From":"KORVENTAQuillarMonitor.exe","To":"KORVENTAQuillar.exe",)"
    R"("Instruction":"QuillarInstruction_Stop","Message":"say \"hi\" \\n","TimeValue":18a3f,"":"x"})";

TEST(toolboxJsonValue, findsKeysWithoutRegardToCaseAndUnescapesQuotesOnly) {
    struct Case {
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"from", "KORVENTAQuillarMonitor.exe"},
        {"FROM", "KORVENTAQuillarMonitor.exe"},
        {"To", "KORVENTAQuillar.exe"},
        {"message", R"(say "hi" \\n)"},
        {"TimeValue", "18a3f"}, // a bare primitive is taken as it stands
        {"", std::nullopt},     // an empty key text is skipped
        {"Missing", std::nullopt},
        {"KORVENTAQuillar.exe", std::nullopt}, // values are never taken as keys
    };
    for (const Case& c : cases)
        EXPECT_EQ(getJsonValue(record, c.key), c.value) << c.key;
    EXPECT_EQ(getJsonValue(nullptr, "from"), std::nullopt);
    EXPECT_EQ(getJsonValue(record, nullptr), std::nullopt);
}

TEST(toolboxJsonValue, refusesBrokenTextAndMoreThan64Tokens) {
    const char* broken[] = {"", "{", R"({"a":"b")", R"({"a":"b)", R"({"a")", "[]", "\"a\""};
    for (const char* text : broken)
        EXPECT_EQ(getJsonValue(text, "a"), std::nullopt) << text;

    // One object token plus two per pair: 31 pairs make 63 tokens, 32 pairs make 65.
    const auto objectWithPairs = [](int pairs) {
        std::string json = "{";
        for (int i = 0; i < pairs; ++i)
            json +=
                (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"");
        return json + "}";
    };
    EXPECT_EQ(getJsonValue(objectWithPairs(31).c_str(), "k30"), "v30");
    EXPECT_EQ(getJsonValue(objectWithPairs(32).c_str(), "k0"), std::nullopt);
}

TEST(toolboxJsonValue, aNestedValueShiftsTheLaterPairs) {
    // Tokens: object, "a", [1], 1, "b", "c" - so 1 is read as a key and "b" as its value.
    const char* nested = R"({"a":[1],"b":"c"})";
    EXPECT_EQ(getJsonValue(nested, "a"), "[1]");
    EXPECT_EQ(getJsonValue(nested, "1"), "b");
    EXPECT_EQ(getJsonValue(nested, "b"), std::nullopt);
}

} // namespace
} // namespace quillar
