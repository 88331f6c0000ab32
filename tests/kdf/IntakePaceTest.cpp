#include <gtest/gtest.h>

#include "kdf/api/layer4/IntakePace.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr size_t kBatch = 32;

class Pace : public testing::Test {
protected:
    // Takes `datagrams` in batches that are not full, within the current window, and returns the last gathering.
    microseconds take(uint32_t datagrams, size_t notices = 0) {
        microseconds gather{};
        for (uint32_t taken = 0; taken < datagrams; taken += kBatch - 1) {
            gather = m_pace.Taken(m_now, std::min<size_t>(kBatch - 1, datagrams - taken), notices, 0);
            notices = 0;
        }
        return gather;
    }

    void nextWindow() { m_now += IntakePace::kWindow + 1ms; }

    IntakePace m_pace{kBatch};
    IntakePace::Clock::time_point m_now{1h};
};

TEST_F(Pace, ADenseStreamGathersForAFewBatchesAtTheRateOfTheLastWindow) {
    struct Case {
        uint32_t perWindow;
        microseconds gather;
    };
    for (const Case& test : {Case{100, 0us}, Case{1000, 9600us}, Case{10000, 960us}, Case{500, 12ms}}) {
        SCOPED_TRACE(test.perWindow);
        nextWindow();
        take(test.perWindow);
        nextWindow();
        EXPECT_EQ(take(1), test.gather);
    }
}

// The sender sends only while little is unread: what is held back would not come while the listener gathers.
TEST_F(Pace, NothingGathersWhileTheSenderHoldsReportsBack) {
    take(1000);
    EXPECT_EQ(m_pace.Taken(m_now, 1, 0, IntakePace::kMostHeldBack + 1), 0us);
    EXPECT_GT(m_pace.Taken(m_now, 1, 0, IntakePace::kMostHeldBack), 0us);
}

// A full batch may have left more in the socket, and an empty one after gathering means that the stream has stopped.
TEST_F(Pace, WhatFollowsAFullBatchGathersOnlyOnceTheSocketIsEmpty) {
    take(5000);
    ASSERT_GT(take(1), 0us);
    EXPECT_EQ(m_pace.Taken(m_now, 0, 0, 0), 0us);
    EXPECT_EQ(m_pace.Taken(m_now, kBatch, 0, 0), 0us);
    EXPECT_EQ(m_pace.Taken(m_now, kBatch, 0, 0), 0us);
    EXPECT_GT(m_pace.Taken(m_now, 0, 0, 0), 0us);
    EXPECT_EQ(m_pace.Taken(m_now, 0, 0, 0), 0us);
}

// At 10,000 datagrams a second, a batch takes 3.2 ms to arrive.
TEST_F(Pace, NoticesKeepTheGatheringToOneBatchForThatWindowAndTheNext) {
    EXPECT_EQ(take(1000), 9600us);
    EXPECT_NEAR(take(1, 1).count(), 3200, 10);
    nextWindow();
    EXPECT_NEAR(take(1000).count(), 3200, 10);
    nextWindow();
    EXPECT_EQ(take(1000), 9600us);
}

TEST_F(Pace, NoticesInADenseStreamAreNeverLeftForLongerThanFourMilliseconds) {
    take(200, 1);
    EXPECT_EQ(take(1), IntakePace::kMaxGatherWithNotices);
}

} // namespace
