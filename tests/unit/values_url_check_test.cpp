// Domain lists with wildcards against page origins.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "url_check.h"

namespace quillar::service {
namespace {

// Checks page origins against domain lists with wildcards. A list is set first, then an origin is
// tried with unlock, and the outcome is read from a flag that both calls share; the helper here
// does the three steps in that order. A second kind of test reads the log, because a refused
// origin, a bad entry and an oversized list all leave the same false flag. The last test works at
// and beyond the length limits.
bool unlocks(const char* list, const char* domain) {
    setUnlockURL(list);
    unlock(domain);
    return unlockFlag();
}

struct Case {
    const char* list;
    const char* domain;
    bool unlocked;
};

TEST(UrlCheck, DomainsAgainstLists) {
    const Case cases[] = {
        {"pages.example", "https://pages.example", true},
        {"pages.example", "https://pages.example:444", true},
        {"pages.example", "https://pages.example/", true},
        {"pages.example", "http://pages.example/:8080", true},
        {"pages.example", "https://sub.pages.example", false},
        {"pages.example", "https://pagesXexample", false},
        {".shop.example", "https://a.shop.example", true},
        {".shop.example", "https://a.b.shop.example", true},
        {".shop.example", "https://shop.example", false},
        {".shop.example", "https://evilshop.example", false},
        {"pages.", "https://pages.anything", true},
        {"pages.example/", "https://pages.example/", true},
        {"pages.example/", "https://pages.example", true},
        {"127.0.0.1", "http://127.0.0.1:8080", true},
        {"127.0.0.1", "http://127.0.0.10", false},
        {"PAGES.example", "https://pages.EXAMPLE", true},
        // The syntax check ignores letter case, the scheme removal does not.
        {"pages.example", "HTTPS://PAGES.EXAMPLE", false},
        {"pages.example", "https://pages.example/path", false},
        {"pages.example", "ftp://pages.example", false},
        {"pages.example", "https://pages.example:444/", false},
        {"  other.example ;; pages.example\t;", "https://pages.example", true},
        {"other.example;*", "https://anything.example", true},
        {"pages.(example", "https://pages.example", false},
        {"", "https://pages.example", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unlocks(c.list, c.domain), c.unlocked) << c.list << " / " << c.domain;
}

TEST(UrlCheck, LinesOfListAndCheck) {
    const testing::LogCapture log;
    // Entries are trimmed and empty ones dropped. A dot at the edge gains a star, so
    // ".shop.example" is logged as "*.shop.example" and "pages." as "pages.*".
    setUnlockURL("  .shop.example ;; pages. ;");
    unlock("https://a.shop.example:8443");
    EXPECT_TRUE(unlockFlag());
    const std::string text = log.text();
    const auto enable = text.find("Enable url check list");
    const auto first = text.find("Url check list: *.shop.example\n");
    const auto second = text.find("Url check list: pages.*\n");
    const auto check = text.find("Unlock original domain input: https://a.shop.example:8443");
    ASSERT_NE(enable, std::string::npos) << text;
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(check, std::string::npos) << text;
    EXPECT_LT(enable, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, check);
    EXPECT_EQ(text.find("Url check list: \n"), std::string::npos);
}

TEST(UrlCheck, WarningsForBadDomainAndBadEntry) {
    const testing::LogCapture log;
    // This origin is turned down for its path before the list matters.
    EXPECT_FALSE(unlocks("pages.example", "https://pages.example/path"));
    EXPECT_NE(log.text().find("[Warning] Input domain is not url"), std::string::npos)
        << log.text();
    // The lone parenthesis makes the entry unusable as a pattern; the exception ends up as a log
    // line and a false flag and does not reach the caller.
    EXPECT_FALSE(unlocks("pages.(example", "https://pages.example"));
    EXPECT_NE(log.text().find("unlock exception: "), std::string::npos) << log.text();
}

TEST(UrlCheck, EmptyListAfterSuccessClearsFlag) {
    ASSERT_TRUE(unlocks("pages.example", "https://pages.example"));
    // Setting a list clears the flag by itself, before any unlock; otherwise the success above
    // would carry over to the new list.
    setUnlockURL("");
    EXPECT_FALSE(unlockFlag());
    unlock("https://pages.example");
    EXPECT_FALSE(unlockFlag());
}

TEST(UrlCheck, LongInputsAreAnsweredWithoutCrash) {
    const testing::LogCapture log;
    // A 64 KiB host name of valid labels: longer than any real origin, so not a URL.
    std::string host;
    while (host.size() < 64 * 1024)
        host += "abcdefg.";
    const std::string domain = "https://" + host + "example";
    // The list "*" would admit a valid origin, so the refusal comes from the length alone.
    EXPECT_FALSE(unlocks("*", domain.c_str()));
    EXPECT_NE(log.text().find("Input domain is not url"), std::string::npos);

    // The longest domain still checked, against the wildcards most costly to match.
    std::string longest = "https://";
    while (longest.size() + 2 <= maxDomainLength)
        longest += "a.";
    longest.resize(maxDomainLength);
    // A trailing dot would leave the host with an empty last label. The final "a" is also what the
    // first pattern below needs.
    if (longest.back() == '.')
        longest.back() = 'a';
    EXPECT_TRUE(unlocks("*.*.*.*.*.*.*.*a", longest.c_str()));
    // The host holds no "b", so this pattern can only fail, which is the costly case for a matcher
    // that tries many ways to share the text among the stars.
    EXPECT_FALSE(
        unlocks("*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*.*b", longest.c_str()));

    // A 64 KiB list is refused as a whole with the list's warning.
    std::string list;
    while (list.size() < 64 * 1024)
        list += "pages.example;";
    // The first entry alone would admit this origin, so false shows that no part of an oversized
    // list is used.
    EXPECT_FALSE(unlocks(list.c_str(), "https://pages.example"));
    const std::string oneEntry(64 * 1024, 'a');
    EXPECT_FALSE(unlocks(oneEntry.c_str(), "https://aaaa"));
    EXPECT_NE(log.text().find("setUnlockURL exception: "), std::string::npos);

    // The largest list still taken works.
    std::string largest;
    // The loop adds maxListEntries - 1 entries that do not match, so the one that does is the last
    // of exactly maxListEntries.
    for (std::size_t i = 0; i + 1 < maxListEntries; ++i)
        largest += std::string(maxListEntryLength - 2, 'x') + "*;";
    largest += "pages.example";
    EXPECT_TRUE(unlocks(largest.c_str(), "https://pages.example"));
}

} // namespace
} // namespace quillar::service
