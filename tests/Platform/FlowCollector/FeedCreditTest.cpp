#include <gmock/gmock.h>

#include "Platform/FlowCollector/FeedCredit.h"

using namespace std::chrono_literals;

namespace {

const auto kReadUp = [] { return true; };

// Spends all of each grant `renewals` times, a renewal every `every`; returns the last grant.
size_t spendGrants(FeedCredit& credit, BootTime& now, BootTime every, int renewals) {
    for (int renewal = 0; renewal < renewals; ++renewal) {
        now += every;
        EXPECT_TRUE(credit.Left(now, kReadUp));
        for (size_t left = credit.Grant(); left > 0; --left) {
            EXPECT_TRUE(credit.Left(now, kReadUp));
            credit.Spend();
        }
        EXPECT_FALSE(credit.Left(now, kReadUp)) << "before the next pace";
    }
    return credit.Grant();
}

// A stream denser than a grant a pace lets the grant grow to the most, and a thin one brings it back to the least.
TEST(FeedCreditTest, GrowsWhileSpentAtOnceAndShrinksBackWhenTheStreamThins) {
    FeedCredit credit(true);
    BootTime now = 1h;
    EXPECT_EQ(spendGrants(credit, now, FeedCredit::kPace, 1), FeedCredit::kLeast) << "the first after a long while";
    EXPECT_EQ(spendGrants(credit, now, FeedCredit::kPace, 1), 2 * FeedCredit::kLeast);
    EXPECT_EQ(spendGrants(credit, now, FeedCredit::kPace + 500us, 10), FeedCredit::kMost);
    EXPECT_EQ(spendGrants(credit, now, 3 * FeedCredit::kPace, 10), FeedCredit::kMost) << "neither dense nor thin";
    EXPECT_EQ(spendGrants(credit, now, FeedCredit::kLong + 1ms, 1), FeedCredit::kMost / 2);
    EXPECT_EQ(spendGrants(credit, now, 1s, 10), FeedCredit::kLeast);

    FeedCredit fixed(false);
    EXPECT_EQ(spendGrants(fixed, now, FeedCredit::kPace, 10), FeedCredit::kLeast);
}

// No grant goes to a listener that has much unread, nor before the pace, nor after a full channel took it back.
TEST(FeedCreditTest, WaitsForTheListenerAndThePace) {
    FeedCredit credit(true);
    BootTime now = 1h;
    int asked = 0;
    bool readUp = false;
    const auto listener = [&] {
        ++asked;
        return readUp;
    };
    EXPECT_FALSE(credit.Left(now, listener));
    readUp = true;
    EXPECT_TRUE(credit.Left(now, listener));
    credit.Spend();
    EXPECT_TRUE(credit.Left(now, listener));
    EXPECT_EQ(asked, 2) << "asked only when a grant is due";
    credit.Withdraw();
    EXPECT_FALSE(credit.Left(now + FeedCredit::kPace - 1ns, listener));
    EXPECT_TRUE(credit.Left(now + FeedCredit::kPace, listener));
}

} // namespace
