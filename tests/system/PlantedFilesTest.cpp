#include <linux/fuse.h>

#include <filesystem>

#include "support/StallingMount.h"
#include "system/SystemTest.h"

namespace {

// As a local user who is not root could.
void asAnotherUser(const std::string& command) {
    ASSERT_EQ(ChildProcess({"sh", "-c", command}, kNobody).Wait(), 0) << command;
}

using RunningDaemon = SystemTest;

// Another user has taken one of the names of the channel to the VPN agent before the daemon starts.
class PlantedChannel : public SystemTest, public testing::WithParamInterface<const char*> {
protected:
    // The daemon must find the names as that user left them, not as our publisher made them.
    PlantedChannel() { Shell("rm -f /dev/shm/tmp /dev/shm/sem.*"); }
};

TEST_P(PlantedChannel, LeavesTheDaemonRunningWithoutTheVpnAgentUntilTheFileIsGone) {
    const std::string file = std::string("/dev/shm/") + GetParam();
    asAnotherUser("touch " + file);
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

// Another user has mounted a file system of theirs, which keeps everybody else waiting, at the name of the channel's
// segment: the daemon neither waits for it nor takes it, and stops in order.
TEST_F(RunningDaemon, RefusesAStallingFileSystemAtTheNameOfTheChannel) {
    Shell("rm -f /dev/shm/tmp");
    asAnotherUser("mkdir /dev/shm/tmp");
    const StallingMount mount("/dev/shm/tmp", {}, {FUSE_GETATTR, FUSE_LOOKUP, FUSE_OPEN, FUSE_OPENDIR}, 600s, kNobody);
    writeProfile();
    m_daemon.emplace();
    EXPECT_TRUE(m_daemon->WaitForState("Caching is ON"));
    send({1});
    ASSERT_TRUE(WaitUntil([] { return CachedRows() == 1; }));
    EXPECT_EQ(log().Count("refused, since /dev/shm/tmp"), 1U);
    EXPECT_EQ(m_daemon->Stop(), 0);
    m_daemon.reset();
}

// The data directory was given the wrong mode, and another user has put something in place of one of its files.
TEST_F(RunningDaemon, RefusesWhatAnotherUserPutInTheDataDirectory) {
    const std::string passwd = ReadFile("/etc/passwd");
    const auto passwdMode = std::filesystem::status("/etc/passwd").permissions();
    UdpCollector attacker;
    const std::string foreignProfile =
        "<PYXProfile>" +
        Element("CollectorConfiguration",
                Element("CollectorIP", "127.0.0.1") + Element("Port", std::to_string(attacker.Port()))) +
        Element("CollectionMode", "all") + Element("AggInterval", "0") + "</PYXProfile>";
    // A profile of root's that was never meant for this place.
    const std::string decoy = ScratchPath("decoy.xml");
    WriteFile(decoy, foreignProfile);
    // Whether the daemon puts a file of its own in place of the planted one.
    struct Plant {
        std::string command;
        std::string objection;
        bool replaced;
    };
    const Plant plants[] = {
        {"mkfifo pyx_dbg.conf", "pyx_dbg.conf (owner 65534) is not a regular file", false},
        {"mkfifo PersistedData.dat", "PersistedData.dat (owner 65534) is not a regular file", false},
        {"head -c 32 /dev/zero >KConfig.dat", "KConfig.dat (owner 65534) belongs to another user", true},
        {"ln -s /etc/passwd PYX.db", "PYX.db (owner 65534) is not a regular file", true},
        {"ln -s /etc/passwd PYX.db-journal", "PYX.db-journal (owner 65534) is not a regular file", true},
        {"ln -s /etc/passwd PYX.db-reserve", "PYX.db-reserve (owner 65534) is not a regular file", false},
        {"rm PYX_ServiceProfile.xml && cat >PYX_ServiceProfile.xml <<'.'\n" + foreignProfile + "\n.",
         "PYX_ServiceProfile.xml (owner 65534) belongs to another user", false},
        {"rm PYX_ServiceProfile.xml && ln -s " + decoy + " PYX_ServiceProfile.xml",
         "PYX_ServiceProfile.xml (owner 65534) is a link of another user", false},
    };
    m_vpn.SetTrusted(true);
    uint16_t port = 1;
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.command);
        std::filesystem::remove_all(kDataDirectory);
        writeProfile();
        std::filesystem::permissions(kDataDirectory, std::filesystem::perms::all);
        asAnotherUser("cd " + kDataDirectory + " && " + plant.command);
        m_daemon.emplace();
        EXPECT_TRUE(log().Has("refused, since " + kDataDirectory + "/" + plant.objection));
        EXPECT_TRUE(log().Has("Other users can write to " + kDataDirectory));
        if (plant.objection.starts_with("PYX_ServiceProfile.xml")) {
            writeProfile();
            ASSERT_TRUE(log().WaitFor("New Profile loaded."));
        }
        m_daemon->State();
        send({port});
        waitForFlow(port++);
        EXPECT_EQ(m_daemon->Stop(), 0);
        m_daemon.reset();
        if (plant.replaced) {
            const std::string path = kDataDirectory + "/" + plant.objection.substr(0, plant.objection.find(' '));
            // Gone will do as well.
            EXPECT_EQ(Shell("stat -c %u " + path + " 2>/dev/null || echo 0"), "0\n");
        }
    }
    EXPECT_EQ(attacker.MessageCount(), 0U);
    EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
    EXPECT_EQ(std::filesystem::status("/etc/passwd").permissions(), passwdMode);
}

} // namespace
