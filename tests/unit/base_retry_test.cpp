// The fixed-pause retry policy: how often it tries and pauses.
#include <gtest/gtest.h>

#include <vector>

#include "base/retry.h"

namespace quillar {
namespace {

TEST(LinearRetry, TriesAgainAfterEachPauseUntilItSucceedsOrRunsOut) {
    struct Case {
        int succeedsAt; // 0: never
        bool result;
        int attempts;
        std::vector<unsigned> pauses;
    };
    const Case cases[] = {
        {1, true, 1, {}},
        {2, true, 2, {2000}},
        {3, true, 3, {2000, 2000}},
        {0, false, 3, {2000, 2000}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.succeedsAt);
        int attempts = 0;
        std::vector<unsigned> pauses;
        const bool result =
            Linear().run([&] { return ++attempts == test.succeedsAt; },
                         [&](unsigned milliseconds) { pauses.push_back(milliseconds); });
        EXPECT_EQ(result, test.result);
        EXPECT_EQ(attempts, test.attempts);
        EXPECT_EQ(pauses, test.pauses);
    }
    int attempts = 0;
    EXPECT_FALSE(Linear(DelayPolicy{0, 5}).run([&] { return ++attempts < 0; }, [](unsigned) {}));
    EXPECT_EQ(attempts, 1);
}

} // namespace
} // namespace quillar
