#include <gmock/gmock.h>

#include "Platform/FlowCollector/UserTurns.h"

using namespace testing;

namespace {

// Reports are numbers here, the user's id times 100 plus the report's place among that user's.
std::vector<int> drain(UserTurns<int>& turns) {
    std::vector<int> order;
    for (; !turns.Empty(); turns.Pop()) {
        EXPECT_EQ(turns.FrontUser(), static_cast<uint32_t>(turns.Front() / 100));
        order.push_back(turns.Front());
    }
    return order;
}

// Users take turns one report at a time, in the order in which each first had one waiting, and each user's reports keep
// their order; a user whose reports ran out joins at the end with their next.
TEST(UserTurnsTest, ServesEachUserInTurnAndEachUsersReportsInOrder) {
    UserTurns<int> turns;
    for (int report = 0; report < 5; ++report) {
        turns.Push(65534, 6553400 + report);
    }
    turns.Push(0, 0);
    turns.Push(1000, 100000);
    turns.Push(0, 1);
    EXPECT_EQ(turns.Size(), 8U);
    EXPECT_THAT(drain(turns), ElementsAre(6553400, 0, 100000, 6553401, 1, 6553402, 6553403, 6553404));

    turns.Push(0, 0);
    turns.Push(0, 1);
    EXPECT_EQ(turns.FrontUser(), 0U);
    turns.Pop();
    turns.Push(1000, 100000);
    EXPECT_THAT(drain(turns), ElementsAre(1, 100000));
    turns.Push(5, 500);
    EXPECT_EQ(turns.Clear(), 1U);
    EXPECT_TRUE(turns.Empty());
    EXPECT_THAT(drain(turns), IsEmpty());
}

} // namespace
