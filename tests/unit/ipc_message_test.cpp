// Records: the wire form, the time value, the hash and the two checks of a receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "ipc/message.h"
#include "ipc/testing.h"
#include "log_capture.h"
#include "platform/system/clock.h"
#include "test_environment.h"

namespace quillar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

// Checks the life of a record: made by createMessage, written by messageToJson, read back by
// parseMessage and judged by verifyMessage. The judgement has two parts, the age of the time value
// and then the hash over the fields. Both depend on the current time, so the fixture installs a
// clock that returns this variable, and tests move it by hand instead of waiting. A record made at
// one setting and checked at another shows how the age limit behaves.
Clock::time_point fixedMoment;
Clock::time_point fixedClock() {
    return fixedMoment;
}

using testing::localMoment;

// A hash's text: 128 capital hexadecimal digits. (std::regex: GoogleTest's own expressions know
// no classes or counts on Windows.)
bool isHashText(const std::string& text) {
    // regex_match has to cover the whole text, so 127 or 129 digits fail as well as a lower-case
    // letter.
    return std::regex_match(text, std::regex("[0-9A-F]{128}"));
}

// Every test runs on a clock it sets itself.
class ipcMessage : public ::testing::Test {
  protected:
    // The moment is set before the clock is installed, so no reader can meet an unset time.
    void SetUp() override {
        setNow(localMoment(2024, 3, 5, 10, 20, 30));
        platform::setClockForTesting(&fixedClock);
    }
    // Takes the test clock out again, so that code run after this test does not keep reading a
    // frozen time.
    void TearDown() override { platform::setClockForTesting(nullptr); }
    static void setNow(Clock::time_point t) { fixedMoment = t; }
    static void advance(int seconds) { fixedMoment += std::chrono::seconds(seconds); }

    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns a string. On failure the caller gets an empty text.
    static std::string makeJson(const char* instruction = "QuillarInstruction_Stop") {
        MessagePtr record = createMessage("QuillarWorker", "KORVENTAQuillar.exe", instruction);
        EXPECT_TRUE(record);
        return record ? messageToJson(record.get()).value_or("") : "";
    }
    static bool verifyText(const std::string& json) {
        MessagePtr record = parseMessage(json.c_str());
        return verifyMessage(record.get());
    }
};

// The value is years since 2015 times the length of the current year, plus the seconds within the
// month. For the first row that is 9 * 31622400 + 469230 = 285070830. The leap rule is applied to
// the year minus 1900: 124 divides by 4 and is leap, while 100 is a century not divisible by 400
// and counts as common, although the year 2000 was leap.
TEST_F(ipcMessage, timeValueFollowsTheYearRuleOnYearsSince1900AndIgnoresTheMonth) {
    struct Case {
        int year, month, day, hour, minute, second;
        std::uint64_t expected;
    };
    // The day is counted from 1 and not from 0, so midnight on the first already gives 86400.
    const auto inMonth = [](std::uint64_t d, std::uint64_t h, std::uint64_t m, std::uint64_t s) {
        return ((d * 24 + h) * 60 + m) * 60 + s;
    };
    // For 2000 the factor is -15, which wraps around in unsigned 64-bit arithmetic; the expected
    // value is built with the same wrap.
    const Case cases[] = {
        {2024, 3, 5, 10, 20, 30, 9 * 31622400ull + inMonth(5, 10, 20, 30)}, // 124: leap
        {2024, 7, 5, 10, 20, 30, 9 * 31622400ull + inMonth(5, 10, 20, 30)}, // month ignored
        {2023, 3, 5, 10, 20, 30, 8 * 31536000ull + inMonth(5, 10, 20, 30)}, // 123: common
        {2000, 1, 31, 23, 59, 59,
         static_cast<std::uint64_t>(-15) * 31536000ull + inMonth(31, 23, 59, 59)}, // 100: common
        {2015, 6, 1, 0, 0, 0, inMonth(1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        setNow(localMoment(c.year, c.month, c.day, c.hour, c.minute, c.second));
        EXPECT_EQ(currentTimeValue(), c.expected) << c.year << "-" << c.month;
    }
}

TEST_F(ipcMessage, wireFormIsExactAndReadsBackWithKeysInAnyCase) {
    MessagePtr record =
        createMessage("QuillarWorker", "KORVENTAQuillar.exe", "QuillarInstruction_Stop");
    ASSERT_TRUE(record);
    const std::string time = fmt::format("{:x}", currentTimeValue());
    // The cuts below assume eight digits. At the fixture's moment the text is 10fdd5ee, giving the
    // segments "10f", "dd5e", "e" and an empty fourth.
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(record->timeSegments[0], time.substr(0, 3));
    EXPECT_EQ(record->timeSegments[1], time.substr(3, 4));
    EXPECT_EQ(record->timeSegments[2], time.substr(7, 1));
    EXPECT_EQ(record->timeSegments[3], "");
    ASSERT_TRUE(record->hashValue);
    EXPECT_TRUE(isHashText(*record->hashValue)) << *record->hashValue;

    const std::string json = messageToJson(record.get()).value();
    // The whole text is compared, so the order of the fields and the space after each comma belong
    // to the format.
    EXPECT_EQ(json, "{\"From\":\"QuillarWorker\", \"To\":\"KORVENTAQuillar.exe\", "
                    "\"Instruction\":\"QuillarInstruction_Stop\", \"Message\":\"\", "
                    "\"TimeValue\":\"" +
                        time + "\", \"HashValue\":\"" + *record->hashValue + "\"}");
    EXPECT_TRUE(verifyText(json));

    const std::string lowerKeys = "{\"from\":\"QuillarWorker\", \"TO\":\"KORVENTAQuillar.exe\", "
                                  "\"instruction\":\"QuillarInstruction_Stop\", \"message\":\"\", "
                                  "\"timevalue\":\"" +
                                  time + "\", \"hashvalue\":\"" + *record->hashValue + "\"}";
    MessagePtr back = parseMessage(lowerKeys.c_str());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from, "QuillarWorker");
    EXPECT_EQ(back->timeSegments, record->timeSegments);
    EXPECT_TRUE(verifyMessage(back.get()));
    // Writing the record again restores the usual spelling of the keys, and the time text is
    // rebuilt from its segments without loss.
    EXPECT_EQ(messageToJson(back.get()), json);
}

TEST_F(ipcMessage, hashIsStableAndCoversEveryField) {
    // Filled in by hand and not by createMessage, so the hash depends on these texts alone and not
    // on the clock.
    QuillarMessage fixed;
    fixed.from = "QuillarWorker";
    fixed.to = "KORVENTAMonitor";
    fixed.instruction = "QuillarInstruction_Start";
    fixed.message = "";
    fixed.timeSegments = splitTimeText("11f3a8c2");
    const std::string hash = computeMessageHash(&fixed).value();
    EXPECT_EQ(computeMessageHash(&fixed), hash);
    EXPECT_TRUE(isHashText(hash)) << hash;

    // Works on a fresh copy each time, so the changes do not add up and each comparison blames a
    // single field. Even a change of letter case, as in "WorkeR", has to give another hash.
    const auto changed = [&](auto change) {
        QuillarMessage copy = fixed;
        change(copy);
        return computeMessageHash(&copy).value();
    };
    EXPECT_NE(changed([](QuillarMessage& m) { m.from = "QuillarWorkeR"; }), hash);
    EXPECT_NE(changed([](QuillarMessage& m) { m.to = "KORVENTAQuillar.exe"; }), hash);
    EXPECT_NE(changed([](QuillarMessage& m) { m.instruction = "QuillarInstruction_Stop"; }), hash);
    EXPECT_NE(changed([](QuillarMessage& m) { m.message = "x"; }), hash);
    EXPECT_NE(changed([](QuillarMessage& m) { m.timeSegments = splitTimeText("11f3a8c3"); }), hash);
}

TEST_F(ipcMessage, aRecordIsAcceptedWithinTwoSecondsOfItsMakingOnly) {
    const std::string json = makeJson();
    struct Case {
        // Seconds from making the record to checking it. With -1 the record seems to come from the
        // future, and that is refused as well.
        int offset;
        bool accepted;
    };
    for (const Case c :
         {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false}, Case{-1, false}}) {
        const Clock::time_point made = fixedMoment;
        advance(c.offset);
        testing::LogCapture log;
        EXPECT_EQ(verifyText(json), c.accepted) << c.offset;
        const std::string text = log.text();
        if (c.accepted) {
            EXPECT_THAT(text, HasSubstr("[Normal] QuillarMessage verify state: Success\n"));
        } else {
            const std::uint64_t now = currentTimeValue();
            EXPECT_THAT(text, HasSubstr(fmt::format(
                                  "[Warning] QuillarMessage now time value: {:x}\n", now)));
            // The cast makes an offset of -1 wrap, so subtracting it adds one and gives the
            // record's later time.
            EXPECT_THAT(text,
                        HasSubstr(fmt::format("[Warning] QuillarMessage message time value: {:x}\n",
                                              now - static_cast<std::uint64_t>(c.offset))));
            EXPECT_THAT(text, HasSubstr("[Warning] QuillarMessage verify fail: Replay attack\n"));
            // The age is checked first and a failure ends the check, so no line about the hash
            // state may appear.
            EXPECT_THAT(text, Not(HasSubstr("verify state")));
        }
        // Goes back to the moment the record was made; otherwise the offsets would add up from
        // case to case.
        setNow(made);
    }
}

TEST_F(ipcMessage, theTimeValueFallsBackWhenTheMonthChanges) {
    setNow(localMoment(2024, 4, 30, 23, 59, 59));
    const std::string json = makeJson();
    // One second later by the calendar, but the value ignores the month and drops from day 30 to
    // day 1: from 2678399 to 86400 within the month. The record then appears to lie in the future
    // and is refused.
    setNow(localMoment(2024, 5, 1, 0, 0, 0));
    testing::LogCapture log;
    EXPECT_FALSE(verifyText(json));
    EXPECT_THAT(log.text(), HasSubstr("verify fail: Replay attack"));
}

// Records that arrive from outside and must be dropped with the warning of their check.
TEST_F(ipcMessage, badRecordsAreRefusedWithTheirWarning) {
    const std::string good = makeJson();
    // The text to replace has to occur in the record: find would otherwise return npos and replace
    // would throw.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string json = good;
        json.replace(json.find(from), from.size(), to);
        return json;
    };
    // Taken under the same frozen clock as the record, so this text is certain to occur in it.
    const std::string time = fmt::format("{:x}", currentTimeValue());
    struct Case {
        std::string name, json, line;
    };
    // The expected line tells which check refused the record. Rows that leave the time alone get
    // as far as the hash and end in "Fail"; rows that lose or spoil the time stop earlier as a
    // replay.
    const Case cases[] = {
        {"changed instruction", replaced("Instruction_Stop", "Instruction_Suicide"),
         "[Warning] QuillarMessage verify state: Fail\n"},
        {"missing hash", replaced(", \"HashValue\"", ", \"Other\""),
         "[Warning] QuillarMessage verify state: Fail\n"},
        {"lower-case hash", replaced("\"HashValue\":\"", "\"HashValue\":\"a"),
         "[Warning] QuillarMessage verify state: Fail\n"},
        {"missing time", replaced("\"TimeValue\"", "\"Time\""), "verify fail: Replay attack\n"},
        {"time of 40 characters", replaced(time, std::string(32, '0') + time),
         "verify fail: Replay attack\n"},
        {"garbage", std::string(64 * 1024, '{'), "verify fail: Replay attack\n"},
    };
    for (const Case& c : cases) {
        testing::LogCapture log;
        MessagePtr record = parseMessage(c.json.c_str());
        // Parsing returns a record even for garbage, with the fields it could not find left unset.
        // Refusing is the task of verifyMessage, so a caller must not take a non-null record as
        // valid.
        ASSERT_TRUE(record) << c.name;
        EXPECT_FALSE(verifyMessage(record.get())) << c.name;
        EXPECT_THAT(log.text(), HasSubstr(c.line)) << c.name;
    }
    EXPECT_FALSE(verifyMessage(nullptr));
    EXPECT_FALSE(parseMessage(nullptr));
}

TEST_F(ipcMessage, aTimeTextOfUpTo19CharactersIsCutAt16) {
    // 19 characters: the first 16 are split into 3, 4, 4 and 5, and "XYZ" is dropped.
    MessagePtr record = parseMessage("{\"TimeValue\":\"0123456789abcdefXYZ\"}");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->timeSegments, (std::array<std::string, 4>{"012", "3456", "789a", "bcdef"}));
    // One character more, 20 in all, and the time is not cut but ignored, leaving four empty
    // segments.
    MessagePtr longer = parseMessage("{\"TimeValue\":\"0123456789abcdefXYZW\"}");
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->timeSegments, (std::array<std::string, 4>{}));
}

TEST_F(ipcMessage, fieldsThatWouldBreakTheWireFormAreRefused) {
    EXPECT_FALSE(
        createMessage("Quillar\"Worker", "KORVENTAQuillar.exe", "QuillarInstruction_Stop"));
    EXPECT_FALSE(
        createMessage("QuillarWorker", "KORVENTA\\Quillar.exe", "QuillarInstruction_Stop"));
    EXPECT_FALSE(createMessage("QuillarWorker", "KORVENTAQuillar.exe", nullptr));

    MessagePtr record =
        createMessage("QuillarWorker", "KORVENTAQuillar.exe", "QuillarInstruction_Stop");
    ASSERT_TRUE(record);
    // Changed after createMessage has accepted the record, so messageToJson has to make its own
    // check for quotes.
    record->message = "say \"hi\"";
    EXPECT_FALSE(messageToJson(record.get()));
    // An unset field is refused, unlike the empty message that createMessage fills in.
    record->message.reset();
    EXPECT_FALSE(messageToJson(record.get()));
    // A quote read back through the lookup's \" handling is also refused on the way out.
    MessagePtr parsed =
        parseMessage("{\"From\":\"a\\\"b\", \"To\":\"t\", \"Message\":\"\", \"HashValue\":\"H\"}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->from, "a\"b");
    EXPECT_FALSE(messageToJson(parsed.get()));
}

TEST_F(ipcMessage, theSecretNeverReachesTheLog) {
    testing::LogCapture log;
    const std::string json = makeJson();
    EXPECT_TRUE(verifyText(json));
    // Moves past the two seconds, so the lines of a refused record, which print time values, are
    // searched too.
    advance(5);
    EXPECT_FALSE(verifyText(json));
    EXPECT_FALSE(verifyText(json.substr(0, json.size() - 3) + "0\"}"));
    const std::string text = log.text();
    // Shows that something was captured; an empty log would pass the search below without proving
    // anything.
    EXPECT_THAT(text, HasSubstr("QuillarMessage"));
    const std::string secret(ipcSecretForTesting());
    ASSERT_EQ(secret.size(), 71u);
    // Looks for blocks of 12, so that a partly printed secret is noticed too. With 71 characters
    // the starts are 0, 12, 24, 36 and 48; the next block would need 72.
    for (std::size_t start = 0; start + 12 <= secret.size(); start += 12)
        EXPECT_THAT(text, Not(HasSubstr(secret.substr(start, 12))));
}

} // namespace
} // namespace quillar
