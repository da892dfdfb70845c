// The value store: encrypted entries per channel, origin checks, sliding expiry, room for 16.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log_capture.h"
#include "platform/system/clock.h"
#include "url_check.h"
#include "value_store.h"

namespace quillar::service {
namespace {

// Drives the value store with a clock the tests move by hand, so that expiry can be checked
// without waiting. Values are stored under a channel with a list of allowed origins and a timeout,
// then read back for an origin that the list may admit or refuse. The store outlives a single
// test, so the fixture empties it and sets the clock anew before each one. The tests cover refused
// reads and writes, sliding expiry, eviction when the store is full and the log lines that go with
// them.
std::chrono::system_clock::time_point fakeNow;
std::chrono::system_clock::time_point readFakeClock() {
    return fakeNow;
}

constexpr const char* page = "https://pages.example";

class ValueStore : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
        platform::setClockForTesting(readFakeClock);
        // Without this, channels left by an earlier test would take up entries and the tests of a
        // full store would fail at the wrong point.
        ASSERT_TRUE(resetValueStore());
    }
    void TearDown() override { platform::setClockForTesting(nullptr); }
    static void advance(int seconds) { fakeNow += std::chrono::seconds(seconds); }
    // "<null>" keeps a missing result apart from the empty text that refused, expired and unknown
    // reads give.
    static std::string read(const char* channel, const char* origin = page) {
        return readValue(channel, origin).value_or("<null>");
    }
};

TEST_F(ValueStore, AllowedAndRefusedOriginsAndChannelCase) {
    const testing::LogCapture log;
    // The third argument is the timeout in minutes, as the 61 second step further down shows; 0
    // means that the value does not expire by time. The leading dot in the list admits hosts below
    // shop.example, and a port in the origin does not matter.
    ASSERT_EQ(storeValue("Tokens", "pages.example;.shop.example", 0, "secret 1", page), 0);
    EXPECT_EQ(read("tokens"), "secret 1");
    EXPECT_EQ(read("TOKENS", "https://a.shop.example:8443"), "secret 1");
    EXPECT_EQ(read("Tokens", "https://evil.example"), "");
    EXPECT_EQ(read("unknown"), "");
    const std::string text = log.text();
    EXPECT_NE(text.find("QuillarValue url check failhttps://evil.example"), std::string::npos);
    EXPECT_NE(text.find("QuillarValue no current channelunknown"), std::string::npos);
    EXPECT_NE(text.find("QuillarValue: No expired time"), std::string::npos);

    // Storing again replaces the value, the list and the timeout.
    ASSERT_EQ(storeValue("TOKENS", "evil.example", 1, "secret 2", page), 0);
    EXPECT_EQ(read("Tokens"), "");
    EXPECT_EQ(read("Tokens", "https://evil.example"), "secret 2");
    advance(61);
    EXPECT_EQ(read("Tokens", "https://evil.example"), "");
}

TEST_F(ValueStore, UnlockListIsEmptiedAfterEveryRead) {
    ASSERT_EQ(storeValue("c", "pages.example", 0, "v", page), 0);
    for (const char* origin : {page, "https://other.example"}) {
        (void)readValue("c", origin);
        EXPECT_FALSE(unlockFlag());
        // The stored list admits this origin, so the flag would be set here if the read had left
        // its list behind.
        unlock(page); // an empty list unlocks nothing
        EXPECT_FALSE(unlockFlag()) << origin;
    }
}

TEST_F(ValueStore, TimeoutSlidesWithEveryRead) {
    const testing::LogCapture log;
    ASSERT_EQ(storeValue("c", "pages.example", 1, "v", page), 0);
    // Five steps of 50 seconds make 250, far beyond the one minute timeout; the value survives
    // because each successful read starts the minute again.
    for (int i = 0; i < 5; ++i) {
        advance(50);
        EXPECT_EQ(read("c"), "v") << "read " << i;
    }
    advance(61);
    EXPECT_EQ(read("c"), "");
    const std::string text = log.text();
    EXPECT_NE(text.find("QuillarValue: Timeout"), std::string::npos);
    EXPECT_NE(text.find("QuillarValue expired_time: "), std::string::npos);
    EXPECT_NE(text.find("QuillarValue update expired_time: "), std::string::npos);
    EXPECT_NE(text.find("QuillarValue current_time: "), std::string::npos);
    // A timed-out value keeps its slot; storing again brings it back.
    ASSERT_EQ(storeValue("c", "pages.example", 1, "w", page), 0);
    EXPECT_EQ(read("c"), "w");
}

TEST_F(ValueStore, FullStoreAndEviction) {
    const testing::LogCapture log;
    const auto channel = [](int i) { return "c" + std::to_string(i); };
    for (int i = 0; i < valueEntries; ++i)
        ASSERT_EQ(storeValue(channel(i).c_str(), "pages.example", 1, "v", page), 0);
    // All 16 entries have a timeout and none has expired, so nothing may be given up and the new
    // channel is refused.
    EXPECT_EQ(storeValue("extra", "pages.example", 1, "v", page), 61019);
    EXPECT_NE(log.text().find("QuillarValue: Full"), std::string::npos);

    // At 75 s only c7 (expired at 60 s) and c3 (no expiry) can make room; the later one is used.
    advance(30);
    // Storing at 30 seconds moves these 14 expiries to 90 seconds, so they are still valid at 75.
    for (int i = 0; i < valueEntries; ++i) {
        if (i == 3 || i == 7)
            continue;
        ASSERT_EQ(storeValue(channel(i).c_str(), "pages.example", 1, "v", page), 0);
    }
    ASSERT_EQ(storeValue("c3", "pages.example", 0, "v", page), 0);
    advance(45);
    // The search for room clears both c3 and c7 but fills only the entry of c7, which leaves one
    // free entry.
    ASSERT_EQ(storeValue("extra", "pages.example", 1, "new", page), 0);
    EXPECT_EQ(read("extra"), "new");
    EXPECT_EQ(read("c3"), "");
    EXPECT_EQ(read("c7"), "");
    EXPECT_EQ(read("c0"), "v");
    ASSERT_EQ(storeValue("more", "pages.example", 1, "v", page), 0); // c3's cleared entry
    // 14 renewed channels, "extra" and "more" make 16 again, none of them expired.
    EXPECT_EQ(storeValue("again", "pages.example", 1, "v", page), 61019);
}

TEST_F(ValueStore, SixteenWithoutTimeoutAreAllClearedForTheSeventeenth) {
    for (int i = 0; i < valueEntries; ++i)
        ASSERT_EQ(storeValue(("c" + std::to_string(i)).c_str(), "pages.example", 0, "v", page), 0);
    // An entry without a timeout lasts only until room is needed, and then all such entries go at
    // once and not just one.
    ASSERT_EQ(storeValue("extra", "pages.example", 0, "x", page), 0);
    EXPECT_EQ(read("extra"), "x");
    for (int i = 0; i < valueEntries; ++i)
        EXPECT_EQ(read(("c" + std::to_string(i)).c_str()), "") << i;
}

TEST_F(ValueStore, MissingParameters) {
    const testing::LogCapture log;
    EXPECT_EQ(storeValue(nullptr, "d", 0, "v", page), 61005);
    EXPECT_EQ(storeValue("c", nullptr, 0, "v", page), 61005);
    EXPECT_EQ(storeValue("c", "d", 0, nullptr, page), 61005);
    // A negative timeout is refused with the same code as a null argument.
    EXPECT_EQ(storeValue("c", "d", -1, "v", page), 61005);
    EXPECT_EQ(read(nullptr), "");
    EXPECT_EQ(readValue("c", nullptr), std::optional<std::string>(""));
    const std::string text = log.text();
    for (const char* name : {"channel", "domain_list", "value", "domain"})
        EXPECT_NE(text.find(std::string("Parameter ") + name + " is null at"), std::string::npos)
            << name;
}

TEST_F(ValueStore, OnlyOriginsOnTheListReplaceAnUnexpiredChannel) {
    const testing::LogCapture log;
    ASSERT_EQ(storeValue("c", "pages.example", 1, "mine", page), 0);
    // "C" and "c" are the same channel, so this is an attempt to replace and not a new entry. The
    // refusal leaves both the old value and the old list in force, as the two reads below show.
    EXPECT_EQ(storeValue("C", "evil.example", 0, "theirs", "https://evil.example"), 61020);
    EXPECT_EQ(read("c"), "mine");
    EXPECT_EQ(read("c", "https://evil.example"), "");
    EXPECT_NE(log.text().find("[Warning] QuillarValue write refused: https://evil.example\n"),
              std::string::npos);
    // An origin on the list may replace it, and once it has expired anyone may.
    ASSERT_EQ(storeValue("c", "pages.example", 1, "mine again", "https://pages.example:8443"), 0);
    EXPECT_EQ(read("c"), "mine again");
    // The read just above renewed the minute, so the full 61 seconds have to pass from here.
    advance(61);
    ASSERT_EQ(storeValue("c", "evil.example", 0, "theirs", "https://evil.example"), 0);
    EXPECT_EQ(read("c", "https://evil.example"), "theirs");
    EXPECT_EQ(read("c"), "");
}

TEST_F(ValueStore, ListsTheCheckCannotUseAreRefusedWhenStored) {
    const testing::LogCapture log;
    std::string manyEntries;
    // Counting from 0 to 64 gives 65 entries.
    for (int i = 0; i <= 64; ++i)
        manyEntries += "host" + std::to_string(i) + ".example;";
    for (const std::string& list :
         {std::string(256, 'a'), manyEntries, std::string("pages.(example"), std::string("[")}) {
        // The refusal comes at storing time, so a list that could not be checked later leaves no
        // entry behind.
        EXPECT_EQ(storeValue("c", list.c_str(), 0, "v", page), 61005) << list;
        EXPECT_EQ(read("c"), "") << list;
    }
    EXPECT_NE(log.text().find("[Warning] QuillarValue domain list refused: pages.(example\n"),
              std::string::npos);
    EXPECT_EQ(storeValue("c", "", 0, "v", page), 0); // an empty list is a list (nobody reads)
}

TEST_F(ValueStore, ResetForgetsEveryChannel) {
    ASSERT_EQ(storeValue("c", "pages.example", 0, "v", page), 0);
    ASSERT_TRUE(resetValueStore());
    EXPECT_EQ(read("c"), "");
}

TEST_F(ValueStore, LongOriginIsAnsweredNormally) {
    ASSERT_EQ(storeValue("c", "*", 0, "v", page), 0);
    const std::string origin = "https://" + std::string(64 * 1024, 'a');
    // The list "*" admits other origins, so the empty answer is due to the length of this one. The
    // read after it shows that the entry is still intact.
    EXPECT_EQ(read("c", origin.c_str()), "");
    EXPECT_EQ(read("c"), "v");
}

} // namespace
} // namespace quillar::service
