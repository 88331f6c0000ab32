#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "Common/BoundedQueue.h"
#include "Common/ConditionEvent.h"
#include "support/Wait.h"

namespace {

using boost_ext::condition_event;

TEST(ConditionEvent, WaitForAnyConsumesOnlyTheLowestSignalledEntry) {
    condition_event first;
    condition_event second;
    condition_event manual(false);
    const std::array events{&first, &second, &manual};
    EXPECT_EQ(WaitForMultipleObjects(events, false, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(events, false, 5), WAIT_TIMEOUT);

    manual.Set();
    second.Set();
    second.Set();
    first.Set();
    for (const uint32_t expected : {0, 1, 2, 2}) {
        EXPECT_EQ(WaitForMultipleObjects(events, false, INFINITE), expected);
    }
    manual.Reset();
    EXPECT_FALSE(manual.TimedWait(std::chrono::steady_clock::now()));
    EXPECT_EQ(WaitForMultipleObjects(std::array<condition_event*, 2>{&first, nullptr}, false, INFINITE), 1U);
}

TEST(ConditionEvent, WaitForAllTakesEverySignalTogetherOrNone) {
    condition_event first;
    condition_event second;
    condition_event manual(false);
    const std::array events{&first, &second, &manual};
    manual.Set();
    first.Set();
    second.Set();
    EXPECT_EQ(WaitForMultipleObjects(events, true, INFINITE), 0U);
    EXPECT_FALSE(first.IsSignalled() || second.IsSignalled());
    EXPECT_TRUE(manual.IsSignalled());

    first.Set();
    EXPECT_EQ(WaitForMultipleObjects(events, true, 5), WAIT_TIMEOUT);
    EXPECT_TRUE(first.IsSignalled());

    const std::jthread later([&] { second.Set(); });
    EXPECT_EQ(WaitForMultipleObjects(events, true, INFINITE), 0U);
    EXPECT_FALSE(first.IsSignalled() || second.IsSignalled());
    EXPECT_EQ(WaitForMultipleObjects(std::array<condition_event*, 2>{&manual, nullptr}, true, 0), 0U);

    first.Set();
    EXPECT_EQ(WaitForMultipleObjects(std::array{&first, &first}, true, 0), 0U);
    EXPECT_FALSE(first.IsSignalled());
}

// A wait for all that cannot end yet must neither take the signal nor the turn of a waiter that can.
TEST(ConditionEvent, WaitForAllLeavesASignalThatItCannotUseToAnotherWaiter) {
    for (int round = 0; round < 200; ++round) {
        condition_event shared;
        condition_event other;
        std::atomic<uint32_t> result = WAIT_FAILED;
        std::jthread all([&] { result = WaitForMultipleObjects(std::array{&shared, &other}, true, INFINITE); });
        std::jthread one([&] { ASSERT_TRUE(shared.TimedWait(std::chrono::steady_clock::now() + 20s)) << round; });
        std::this_thread::sleep_for(round % 2 * 200us);
        shared.Set();
        one.join();
        other.Set();
        shared.Set();
        all.join();
        EXPECT_EQ(result, 0U);
        EXPECT_FALSE(shared.IsSignalled() || other.IsSignalled());
        if (HasFailure()) {
            break;
        }
    }
}

TEST(ConditionEvent, WaitsForAllOnTheSameEventsTakeOnePairOfSignalsEach) {
    for (int round = 0; round < 100; ++round) {
        condition_event first;
        condition_event second;
        std::atomic<int> ended = 0;
        const auto waitForBoth = [&](condition_event* one, condition_event* other) {
            EXPECT_EQ(WaitForMultipleObjects(std::array{one, other}, true, 20000), 0U);
            ++ended;
        };
        std::jthread forward(waitForBoth, &first, &second);
        std::jthread backward(waitForBoth, &second, &first);
        for (int pair = 1; pair <= 2; ++pair) {
            first.Set();
            second.Set();
            ASSERT_TRUE(WaitUntil([&] { return ended == pair; })) << round;
        }
        EXPECT_FALSE(first.IsSignalled() || second.IsSignalled());
    }
}

TEST(ConditionEvent, SignalPassesToTheNextWaiterWhenTheFirstTakesAnotherEvent) {
    for (int round = 0; round < 500; ++round) {
        condition_event own;
        condition_event shared;
        std::jthread both([&] {
            if (WaitForMultipleObjects(std::array{&own, &shared}, false, INFINITE) == 1) {
                shared.Set();
            }
        });
        std::jthread one([&] { EXPECT_TRUE(shared.TimedWait(std::chrono::steady_clock::now() + 20s)); });
        std::this_thread::sleep_for(round % 2 * 200us);
        own.Set();
        shared.Set();
    }
}

TEST(BoundedQueue, RefusesItemsBeyondItsCapacityAndKeepsOrder) {
    CBoundedQueue<int> queue(2);
    int item = 0;
    EXPECT_EQ(queue.Front(item), LV_EMPTY);
    EXPECT_EQ(queue.Push(1), LV_SUCCESS);
    EXPECT_EQ(queue.Push(2), LV_SUCCESS);
    EXPECT_EQ(queue.Push(3), LV_QUEUE_FULL);
    queue.PutBack(0);
    queue.SetCapacity(1);
    EXPECT_EQ(queue.Push(3), LV_QUEUE_FULL);
    EXPECT_FALSE(queue.SpaceFreedEvent().IsSignalled());

    for (const int expected : {0, 1, 2}) {
        EXPECT_EQ(queue.Front(item), LV_SUCCESS);
        EXPECT_EQ(item, expected);
        EXPECT_EQ(queue.Pop(item), LV_SUCCESS);
        EXPECT_EQ(item, expected);
    }
    EXPECT_EQ(queue.Pop(item), LV_EMPTY);
}

// Every wait is endless, so a lost wake-up hangs the test.
TEST(BoundedQueue, DeliversEveryItemOnceAmongManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kItemsEach = 5000;
    CBoundedQueue<int> queue(3);
    condition_event done(false);
    std::vector<std::atomic<int>> deliveries(kThreads * kItemsEach);
    std::atomic<int> total = 0;
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int item = thread * kItemsEach; item < (thread + 1) * kItemsEach; ++item) {
                while (queue.Push(item) == LV_QUEUE_FULL) {
                    queue.SpaceFreedEvent().Wait();
                }
            }
            queue.SpaceFreedEvent().Set(); // One signal may have stood for the room that others wait for too.
        });
        threads.emplace_back([&] {
            while (WaitForMultipleObjects(std::array{&done, &queue.NotEmptyEvent()}, false, INFINITE) != 0) {
                for (int item = 0; queue.Pop(item) == LV_SUCCESS;) {
                    ++deliveries[item];
                    if (++total == kThreads * kItemsEach) {
                        done.Set();
                    }
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(std::count(deliveries.begin(), deliveries.end(), 1), kThreads * kItemsEach);
}

} // namespace
