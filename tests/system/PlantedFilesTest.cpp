#include <filesystem>

#include "system/SystemTest.h"

namespace {

// As a local user who is not root could.
void plant(const std::string& command) {
    ASSERT_EQ(ChildProcess({"sh", "-c", command}, kNobody).Wait(), 0) << command;
}

// Another user has taken one of the names of the channel to the VPN agent before the daemon starts.
class PlantedChannel : public SystemTest, public testing::WithParamInterface<const char*> {
protected:
    // The daemon must find the names as that user left them, not as our publisher made them.
    PlantedChannel() { Shell("rm -f /dev/shm/tmp /dev/shm/sem.*"); }
};

TEST_P(PlantedChannel, LeavesTheDaemonRunningWithoutTheVpnAgentUntilTheFileIsGone) {
    const std::string file = std::string("/dev/shm/") + GetParam();
    plant("touch " + file);
    writeProfile();
    m_daemon.emplace();
    EXPECT_TRUE(m_daemon->WaitForState("Caching is ON"));
    send({1});
    ASSERT_TRUE(WaitUntil([] { return CachedRows() == 1; }));
    const std::string refusal = "refused, since " + file + " (owner 65534) belongs to another user";
    EXPECT_EQ(log().Count(refusal), 1U);

    std::filesystem::remove(file);
    VpnPublisher publisher;
    publisher.SetTrusted(true);
    ASSERT_TRUE(m_daemon->WaitForState("Caching is OFF"));
    waitForFlow(1);
    send({2});
    waitForFlow(2);
    EXPECT_EQ(log().Count(refusal), 1U);
}

INSTANTIATE_TEST_SUITE_P(EachName, PlantedChannel,
                         testing::Values("tmp", "sem.KavexLvMemoryLock", "sem.KavexLvNamedEventPYX"));

} // namespace
