#include <gtest/gtest.h>

#include "Common/BoundedQueue.h"

namespace {

TEST(BoundedQueue, ItemsPushedUnannouncedWakeTheConsumersOnceWhenAnnounced) {
    CBoundedQueue<int> queue(3);
    boost_ext::condition_event& filled = queue.FilledEvent(2);
    for (int item = 1; item <= 3; ++item) {
        EXPECT_EQ(queue.PushUnannounced(item), LV_SUCCESS);
    }
    EXPECT_EQ(queue.PushUnannounced(4), LV_QUEUE_FULL);
    EXPECT_FALSE(queue.NotEmptyEvent().IsSignalled());
    EXPECT_FALSE(filled.IsSignalled());

    queue.Announce();
    EXPECT_TRUE(queue.NotEmptyEvent().TryWait());
    EXPECT_TRUE(filled.TryWait());
    queue.Announce();
    EXPECT_FALSE(queue.NotEmptyEvent().IsSignalled()) << "announced twice";

    int item = 0;
    EXPECT_EQ(queue.Pop(item), LV_SUCCESS);
    EXPECT_EQ(item, 1);
}

} // namespace
