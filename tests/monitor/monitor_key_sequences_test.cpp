// The debug-mode key sequences: building a sequence, the three sequences, and matching the tail
// of the keys pressed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "key_sequences.h"
#include "log_capture.h"

namespace quillar::monitor {
namespace {

// The keys pressed in turn; the indexes of the presses that completed a sequence.
std::vector<std::size_t> press(KeySequences& keys, const std::vector<int>& codes) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (keys.keyPressed(codes[i]))
            matches.push_back(i);
    return matches;
}

std::vector<int> counting(std::size_t count, int first) {
    std::vector<int> codes;
    for (std::size_t i = 0; i < count; ++i)
        codes.push_back(first + static_cast<int>(i));
    return codes;
}

TEST(monitorCheatCode, CopiesUntilTheCountOrACodeZero) {
    const struct {
        std::vector<int> codes;
        std::size_t count;
        std::optional<std::vector<int>> expected;
    } cases[] = {
        {{0x41, 0x42, 0x43}, 3, std::vector<int>{0x41, 0x42, 0x43}},
        {{0x41, 0x42, 0x43}, 2, std::vector<int>{0x41, 0x42}},
        {{0x41, 0, 0x43}, 3, std::vector<int>{0x41}},
        {{0x41}, 0, std::vector<int>{}},
        {counting(63, 1), 63, counting(63, 1)},
        {counting(63, 1), 1000, counting(63, 1)}, // the 0 appended below ends it
        {counting(64, 1), 64, std::nullopt},
        {counting(200, 1), 200, std::nullopt},
        {counting(64, 1), 63, counting(63, 1)},
    };
    for (auto c : cases) {
        // Every list ends in a 0, so that a count beyond the codes stops there.
        const std::size_t size = c.codes.size();
        c.codes.push_back(0);
        c.codes.resize(1001, 0x5A);
        testing::LogCapture log;
        const std::optional<CheatCode> made = makeCheatCode(c.codes.data(), c.count);
        const bool tooLong =
            log.text().find("[Error]  Init cheat code error, input too long") != std::string::npos;
        if (c.expected) {
            ASSERT_TRUE(made) << size << " " << c.count;
            EXPECT_EQ(made->codes, *c.expected) << size;
        } else {
            EXPECT_FALSE(made) << size << " " << c.count;
        }
        EXPECT_EQ(tooLong, !c.expected) << size << " " << c.count;
    }
}

TEST(monitorCheatCode, NullCodesGiveTheWarning) {
    testing::LogCapture log;
    EXPECT_FALSE(makeCheatCode(nullptr, 5));
    EXPECT_NE(log.text().find("[Warning] Parameter inputCheatCode is null at "), std::string::npos)
        << log.text();
}

TEST(monitorCheatCode, DebugSequencesMatchOnlyWhenTypedWhole) {
    const std::vector<CheatCode> sequences = debugModeSequences();
    ASSERT_EQ(sequences.size(), 3u);
    const std::size_t lengths[] = {13, 7, 11};
    std::set<std::vector<int>> distinct;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        const std::vector<int>& codes = sequences[i].codes;
        EXPECT_EQ(codes.size(), lengths[i]);
        for (const int code : codes) {
            EXPECT_GE(code, 1);
            EXPECT_LE(code, 254);
        }
        distinct.insert(codes);

        // Typed after other keys, each completes at its last key and not before, so that no
        // sequence sets off another on the way.
        KeySequences keys(sequences);
        std::vector<int> typing = counting(20, 0x60); // the number pad and F-keys below F12
        typing.insert(typing.end(), codes.begin(), codes.end());
        EXPECT_EQ(press(keys, typing), std::vector<std::size_t>{typing.size() - 1}) << i;
    }
    EXPECT_EQ(distinct.size(), 3u);
}

TEST(monitorKeySequences, OnlyTheTailOfTheLastSixteenKeysCounts) {
    const std::vector<int> abc = {0x41, 0x42, 0x43};
    KeySequences keys({CheatCode{abc}, CheatCode{{0x31, 0x31, 0x31}}});

    // Seventeen other keys first: the history has rolled over.
    std::vector<int> typing = counting(17, 0x70);
    typing.insert(typing.end(), abc.begin(), abc.end());
    EXPECT_EQ(press(keys, typing), std::vector<std::size_t>{19});

    // A partial sequence, or one broken by another key, does not match.
    EXPECT_TRUE(press(keys, {0x41, 0x42}).empty());
    EXPECT_TRUE(press(keys, {0x44, 0x43, 0x41, 0x42, 0x42, 0x43}).empty());
    EXPECT_TRUE(press(keys, {0x43, 0x42, 0x41}).empty());

    // A match empties the history: the fourth "1" starts afresh.
    EXPECT_EQ(press(keys, {0x31, 0x31, 0x31, 0x31, 0x31, 0x31}), (std::vector<std::size_t>{2, 5}));
}

TEST(monitorKeySequences, SequencesBeyondTheHistoryOrEmptyNeverMatch) {
    const std::vector<int> sixteen = counting(16, 0x41);
    const std::vector<int> seventeen = counting(17, 0x41);
    KeySequences keys({CheatCode{}, CheatCode{seventeen}});
    EXPECT_TRUE(press(keys, seventeen).empty());
    EXPECT_TRUE(press(keys, seventeen).empty());

    KeySequences longest({CheatCode{sixteen}});
    EXPECT_EQ(press(longest, sixteen), std::vector<std::size_t>{15});
}

TEST(monitorKeySequences, EachKeyIsLoggedInUpperCaseHex) {
    testing::LogCapture log;
    KeySequences keys(debugModeSequences());
    for (const int code : {0x4B, 0xBA, 0x7B, 0x09})
        keys.keyPressed(code);
    const std::string text = log.text();
    for (const std::string line :
         {"User pressed: 4B\n", "User pressed: BA\n", "User pressed: 7B\n", "User pressed: 9\n"})
        EXPECT_NE(text.find("[Normal] " + line), std::string::npos) << line << text;
}

} // namespace
} // namespace quillar::monitor
