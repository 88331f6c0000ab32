#include <gtest/gtest.h>

#include "kdf/api/layer4/FeedRefusals.h"
#include "support/Log.h"

namespace {

using namespace std::chrono_literals;

// The first of a kind is told by the caller; the rest of that minute, and what is left at the stop, in counts.
TEST(FeedRefusals, EachKindIsToldAtMostOnceAMinuteAndNothingGoesUntold) {
    const LogCapture log;
    FeedRefusals refusals;
    const FeedRefusals::Clock::time_point start{1h};
    EXPECT_TRUE(refusals.Refuse(FeedRefusals::kTooShort, start));
    EXPECT_TRUE(refusals.Refuse(FeedRefusals::kFamily, start));
    EXPECT_FALSE(refusals.Refuse(FeedRefusals::kTooShort, start + 1s));
    EXPECT_FALSE(refusals.Refuse(FeedRefusals::kTooShort, start + 2s));
    refusals.ReportDue(start + 59s);
    EXPECT_FALSE(log.Has("Ignored "));

    // Due before the next review: that datagram's line counts the others too.
    EXPECT_FALSE(refusals.Refuse(FeedRefusals::kTooShort, start + 61s));
    EXPECT_EQ(log.Count("Ignored 3 more damaged datagram(s) of the flow feed: too little"), 1U);
    EXPECT_FALSE(refusals.Refuse(FeedRefusals::kTooShort, start + 62s));
    refusals.ReportDue(start + 100s);
    EXPECT_EQ(log.Count("Ignored "), 1U);
    refusals.ReportDue(start + 121s);
    EXPECT_EQ(log.Count("Ignored 1 more damaged datagram(s) of the flow feed: too little"), 1U);

    EXPECT_FALSE(refusals.Refuse(FeedRefusals::kTooShort, start + 122s));
    EXPECT_TRUE(refusals.Refuse(FeedRefusals::kFamily, start + 122s)); // After a quiet minute of its kind.
    EXPECT_FALSE(refusals.Refuse(FeedRefusals::kFamily, start + 123s));
    refusals.ReportAtStop();
    EXPECT_EQ(log.Count("Ignored 1 more damaged datagram(s) of the flow feed: too little"), 2U);
    EXPECT_EQ(log.Count("Ignored 1 more damaged datagram(s) of the flow feed: unknown address family"), 1U);
    EXPECT_EQ(log.Count("Ignored "), 4U);
}

} // namespace
