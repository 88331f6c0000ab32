/*
 * Checks which reports BacklogShares admits when the backlog is busy, and that room comes back as
 * reports leave. The caller passes the length of the backlog to Admit, so the tests can name any
 * length without queueing anything. Admit and Leave keep the counts by user, and TakeRefused hands
 * out the refusals since it was last called.
 */
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "Platform/FlowCollector/BacklogShares.h"

using namespace testing;

namespace {

// A backlog of 64: busy past 16, 8 reports of each ordinary user, 32 of them all.
constexpr size_t kCapacity = 64;
constexpr size_t kBusy = kCapacity / 4;
constexpr uint32_t kUser = 1000;

struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> waiting; // Reports admitted before, by user.
    uint32_t user;
    size_t backlog;
    bool admitted;
};

TEST(BacklogSharesTest, RefusesOnlyAnOrdinaryUserWhoHasTheirShareOfABusyBacklog) {
    // Four ordinary users with 8 reports each have the 32 that all of them may have, so a fifth is
    // refused with none waiting. Users 0 and 999 are not held to a share, but 65534 is, like an
    // ordinary user.
    const std::vector<Case> cases{
        {"below their share", {{kUser, 7}}, kUser, kBusy, true},
        {"at their share", {{kUser, 8}}, kUser, kBusy, false},
        {"at their share, backlog not busy", {{kUser, 8}}, kUser, kBusy - 1, true},
        {"far past their share, backlog not busy", {{kUser, 15}}, kUser, kBusy - 1, true},
        {"another user has a share", {{kUser, 8}}, kUser + 1, kBusy, true},
        {"ordinary users have their half", {{1000, 8}, {1001, 8}, {1002, 8}, {1003, 8}}, 1004, kBusy, false},
        {"root when they have it", {{1000, 8}, {1001, 8}, {1002, 8}, {1003, 8}}, 0, kCapacity - 1, true},
        {"a system user at any count", {{999, 40}}, 999, kCapacity - 1, true},
        {"nobody at their share", {{65534, 8}}, 65534, kBusy, false},
    };
    for (const Case& test : cases) {
        BacklogShares shares(kCapacity);
        for (const auto& [user, count] : test.waiting) {
            for (size_t report = 0; report < count; ++report) {
                // A backlog of 0 is not busy, so this can admit more than a share, such as 15
                // reports of one user.
                ASSERT_TRUE(shares.Admit(user, 0)) << test.name;
            }
        }
        EXPECT_EQ(shares.Admit(test.user, test.backlog), test.admitted) << test.name;
        const auto refused = shares.TakeRefused();
        EXPECT_EQ(refused.contains(test.user), !test.admitted) << test.name;
    }
}

// A report that leaves gives its room back, and a user with nothing waiting keeps no entry.
TEST(BacklogSharesTest, GivesTheShareBackAsReportsLeave) {
    BacklogShares shares(kCapacity);
    for (size_t report = 0; report < 8; ++report) {
        ASSERT_TRUE(shares.Admit(kUser, kBusy));
    }
    EXPECT_TRUE(shares.Admit(0, kBusy));
    EXPECT_FALSE(shares.Admit(kUser, kBusy));
    EXPECT_FALSE(shares.Admit(kUser, kBusy));
    // One report leaves, which makes room for just one more.
    shares.Leave(kUser);
    EXPECT_TRUE(shares.Admit(kUser, kBusy));
    EXPECT_THAT(shares.TakeRefused(), ElementsAre(Pair(kUser, 2U)));
    EXPECT_THAT(shares.TakeRefused(), IsEmpty());

    // Seven of the first eight reports and the one admitted later are still waiting, which makes
    // eight again.
    for (size_t report = 0; report < 8; ++report) {
        shares.Leave(kUser);
    }
    shares.Leave(0);
    EXPECT_EQ(shares.UsersWaiting(), 0U);
    // The half of all ordinary users is whole again.
    for (uint32_t user = 2000; user < 2004; ++user) {
        for (size_t report = 0; report < 8; ++report) {
            EXPECT_TRUE(shares.Admit(user, kBusy)) << user;
        }
    }
    // The four users above took 4 * 8 = 32, so there is nothing left for a fifth.
    EXPECT_FALSE(shares.Admit(3000, kBusy));
}

} // namespace
