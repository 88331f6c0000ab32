#include <gtest/gtest.h>

#include "Platform/Runtime/LossTally.h"

namespace {

using namespace std::chrono_literals;
using Reports = std::vector<std::pair<int, uint64_t>>;

// Looks once a second, as the listener and the flow collector do, and adds `perSecond` for each of the first
// `lossSeconds`. Returns the second of each report and its count.
Reports reports(LossTally& tally, int lossSeconds, int seconds, uint64_t perSecond = 10) {
    const LossTally::Clock::time_point start{1h};
    Reports found;
    for (int second = 0; second < seconds; ++second) {
        if (second < lossSeconds) {
            tally.Add(perSecond);
        }
        if (const uint64_t count = tally.TakeWhenSettled(start + std::chrono::seconds(second)); count > 0) {
            found.emplace_back(second, count);
        }
    }
    return found;
}

TEST(LossTally, ABurstIsReportedWholeSoonAfterItsEnd) {
    LossTally tally;
    EXPECT_EQ(reports(tally, 5, 20), (Reports{{6, 50}}));
}

TEST(LossTally, LossesThatGoOnAreReportedOnceAMinute) {
    LossTally tally;
    EXPECT_EQ(reports(tally, 150, 200), (Reports{{60, 610}, {121, 610}, {181, 280}}));
}

// The minute since the last report holds back even the end of a burst.
TEST(LossTally, ASecondBurstWithinTheMinuteWaitsForIt) {
    LossTally tally;
    const LossTally::Clock::time_point start{1h};
    tally.Add(3);
    EXPECT_EQ(tally.TakeWhenSettled(start), 0U);
    EXPECT_EQ(tally.TakeWhenSettled(start + 2s), 3U);
    tally.Add(4);
    EXPECT_EQ(tally.TakeWhenSettled(start + 10s), 0U);
    EXPECT_EQ(tally.TakeWhenSettled(start + 61s), 0U);
    EXPECT_EQ(tally.TakeWhenSettled(start + 62s), 4U);
    tally.Add(5);
    EXPECT_EQ(tally.TakeWhenSettled(start + 63s), 0U);
    EXPECT_EQ(tally.Take(), 5U);
    tally.Add(5); // The same count as before the last Take is news all the same.
    EXPECT_EQ(tally.TakeWhenSettled(start + 200s), 0U);
    EXPECT_EQ(tally.TakeWhenSettled(start + 202s), 5U);
}

} // namespace
