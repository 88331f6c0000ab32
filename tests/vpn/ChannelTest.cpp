/*
 * Checks the shared memory segment and the named semaphores through which a VPN state publisher
 * and its readers talk, and the reader built on them. The fixture mounts an empty tmpfs over
 * /dev/shm, so a test can inspect the raw files, tamper with them or limit their room. Subscriber
 * plays the reading side and VpnPublisher the writing side; some tests use the segment and
 * semaphore classes directly, under different module numbers. State goes from publisher to
 * segment, a post on the event wakes the reader, and the reader copies the state into a record of
 * its own, which the tests poll because it changes in the background.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Common/InterModuleVPNStateReader.h"
#include "Platform/System/UniqueFd.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/TestClock.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"
#include "vpn/Agent/SharedMemory.h"

// Here publisher and reader share the C library's table of open semaphores, whose lock the sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::interprocess::named_semaphore";
}

namespace {

// The C library keeps a named semaphore as a file called "sem." plus its name in /dev/shm, so the
// lock and the event can be examined and replaced like the segment.
const std::string kSegment = "/dev/shm/tmp";
const std::string kLock = "/dev/shm/sem.KavexLvMemoryLock";
const std::string kEvent = "/dev/shm/sem.KavexLvNamedEventPYX";

// A reader that counts its reports.
struct Subscriber final : IVpnStateChangeObserver {
    Subscriber() { reader.RegisterForVpnStateChangeNotification(this); }

    bool Start() { return ok && reader.Start() == LV_SUCCESS; }

    void OnVPNModuleStateChanged() override {
        // Runs before the count goes up, so the callback sees the number of earlier reports, 0 on
        // the first. Whatever it writes is in place before a test can see the new count.
        onReport();
        ++reports;
    }

    VPNSharedState Latest() const {
        VPNSharedState state;
        reader.GetLatestState(state);
        return state;
    }

    // False means that the state did not show up before the wait ran out.
    bool Sees(VPN_TUNNEL_STATE tunnel) const {
        return WaitUntil([&] { return Latest().tunnelState == tunnel; });
    }

    std::function<void()> onReport = [] {};
    std::atomic<int> reports = 0;
    // Members are initialised in this order, and the reader takes references to the flag and the
    // clock. Declared after the reader, the flag would be reset to false once the reader had set
    // it. The reader is also destroyed first, while the callback and the counter it reports to
    // still exist.
    bool ok = false;
    TestClock clock{100};
    CInterModuleVPNStateReader reader{ok, clock};
};

// As a local user who is not root could.
void plant(const std::string& command) {
    // A failed assertion leaves only this function; the calling test runs on.
    ASSERT_EQ(ChildProcess({"sh", "-c", command}, kNobody).Wait(), 0) << command;
}

class Channel : public testing::Test {
protected:
    // The sandbox keeps files of its own there.
    Channel() { Shell("mount -t tmpfs tmpfs /dev/shm"); }

    LogCapture m_log;
    // Overwritten by each segment or semaphore constructed with it, to true as well as to false,
    // so it speaks for the latest one only.
    bool m_ok = false;
};

TEST_F(Channel, KeepsTheNamesAndTheLayoutThatOtherProgramsUse) {
    Subscriber first;
    ASSERT_TRUE(first.Start());
    // The size is 39 pages of 4096 bytes. Whatever is not set below must be zero in a fresh
    // segment.
    std::string expected(159744, '\0');
    for (const auto& [offset, value] : {std::pair{0, 1}, {12, 2}, {16, 4}, {20, 5}, {47580, 5}}) {
        expected[offset] = static_cast<char>(value);
    }
    // Compared outside EXPECT_EQ, which would print both long strings on a failure.
    EXPECT_TRUE(ReadFile(kSegment) == expected);

    VpnPublisher publisher;
    EXPECT_EQ(Shell("cd /dev/shm && LC_ALL=C stat -c '%n %a' *"),
              "sem.KavexLvMemoryLock 644\nsem.KavexLvNamedEventDomora 644\nsem.KavexLvNamedEventPYX 644\n"
              "sem.KavexLvNamedEventStanceward 644\ntmp 644\n");
    // The words are little-endian, so 7 is stored as 07000000, at offset 8. The interface change
    // then puts 2 at offset 4 and leaves offset 8 at zero: the two change words are not set
    // together. After the tunnel and trust updates both are zero.
    publisher.Writer().SetUserSessionChange(7);
    EXPECT_EQ(ReadFile(kSegment).substr(4, 8), AsText(FromHex("00000000 07000000")));
    publisher.Writer().SetNetworkInterfaceChange(NIFCHANGE_INTF_UP);
    EXPECT_EQ(ReadFile(kSegment).substr(4, 8), AsText(FromHex("02000000 00000000")));
    publisher.SetTunnel(STATE_CONNECTED, "10.1.2.3", "2001:db8::7");
    publisher.SetTrusted(true);
    const std::string bytes = ReadFile(kSegment);
    EXPECT_EQ(bytes.substr(0, 20), AsText(FromHex("20000000 00000000 00000000 00000000 01000000")));
    EXPECT_EQ(bytes.substr(47576, 4), AsText(FromHex("0a010203")));
    EXPECT_EQ(bytes.substr(157708, 16), AsText(FromHex("20010db8 00000000 00000000 00000007")));
}

TEST_F(Channel, TakesOverASegmentOfTheRightSizeAndOnlyThePublisherResizes) {
    const CSharedMemory tooLarge(MODULE_ID_PUBLISHER, 262145, m_ok);
    EXPECT_FALSE(m_ok);
    EXPECT_TRUE(m_log.Has("Unable to allocate 262145 bytes of memory. Maximum limit allowed - 262144 bytes"));

    const CSharedMemory creator(MODULE_ID_PYX, 4, m_ok, AsBytes("kept"));
    // Joins the existing segment, so its own initial contents are ignored and "kept" stays.
    CSharedMemory second(MODULE_ID_DOMORA, 4, m_ok, AsBytes("lost"));
    ASSERT_TRUE(m_ok);
    Bytes buffer(3);
    uint32_t length = 0;
    // Three bytes are too few for four. The failed read still reports the length needed, which
    // sizes the buffer for the next attempt.
    EXPECT_FALSE(second.ReadSharedMemory(length, buffer));
    buffer.resize(length);
    EXPECT_TRUE(second.ReadSharedMemory(length, buffer));
    EXPECT_EQ(AsText(buffer), "kept");
    EXPECT_FALSE(second.WriteToSharedMemory(buffer, length));
    EXPECT_FALSE(second.RemoveSharedMemory());

    const CSharedMemory otherSize(MODULE_ID_PYX, 262144, m_ok);
    EXPECT_FALSE(m_ok);
    // Still the first segment: its 4 bytes were rounded up to one page.
    EXPECT_EQ(ReadFile(kSegment).size(), 4096U);

    CSharedMemory publisher(MODULE_ID_PUBLISHER, 262144, m_ok);
    EXPECT_TRUE(m_ok);
    EXPECT_EQ(ReadFile(kSegment).size(), 262144U);
    EXPECT_FALSE(publisher.WriteToSharedMemory(buffer, length));
    EXPECT_TRUE(publisher.RemoveSharedMemory());
    EXPECT_TRUE(std::filesystem::is_empty("/dev/shm"));
}

// The other party may open the segment at any moment after its name appears: it must never find it short or without
// the contents that its creator starts it with.
TEST_F(Channel, ASegmentAppearsOnlyWhole) {
    constexpr int kCreations = 2000;
    const pid_t creator = fork();
    if (creator == 0) {
        for (int creation = 0; creation < kCreations; ++creation) {
            bool ok = false;
            CSharedMemory segment(MODULE_ID_PUBLISHER, 4, ok, AsBytes("full"));
            if (!ok || !segment.RemoveSharedMemory()) {
                // _exit keeps the child from running the test program's exit handlers and the
                // fixture's destructor.
                _exit(1);
            }
        }
        _exit(0);
    }
    int seen = 0;
    std::vector<std::string> partial;
    int status = 0;
    // Zero means that the child still runs. The call that ends the loop also reaps it and fills in
    // the status.
    while (waitpid(creator, &status, WNOHANG) == 0) {
        const UniqueFd fd(open(kSegment.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        char start[4] = {};
        // Between a removal and the next creation there is no name to open, which is no error.
        // Once opened, a segment stays readable even if the child removes it.
        if (!fd || fstat(fd.Get(), &info) != 0) {
            continue;
        }
        const ssize_t got = pread(fd.Get(), start, sizeof start, 0);
        ++seen;
        if (info.st_size != 4096 || got != 4 || std::string(start, 4) != "full") {
            // A failed pread gives -1, which would become a huge length.
            partial.push_back(std::to_string(info.st_size) + " bytes starting '" +
                              std::string(start, std::max<ssize_t>(got, 0)) + "'");
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without a single sighting the next check would pass while proving nothing.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(partial.size(), 0U) << "of " << seen << ", the first: " << (partial.empty() ? "" : partial.front());
}

TEST_F(Channel, FailsCleanlyWhenThereIsNoRoomForTheSegment) {
    // 64 KiB is less than the 159744 bytes of the segment. Merely lengthening a file on tmpfs can
    // succeed without room for it, and the first touch of a missing page would then kill the
    // process with SIGBUS.
    Shell("mount -o remount,size=64k /dev/shm");
    EXPECT_FALSE(Subscriber().Start());
    EXPECT_TRUE(std::filesystem::is_empty("/dev/shm"));
}

TEST_F(Channel, RefusesWhatAnotherUserCouldHavePlanted) {
    const std::pair<std::string, std::string> tamperings[] = {
        {"chown 65534 $file", " (owner 65534) belongs to another user"},
        {"chmod 664 $file", " (owner 0) can be written by other users"},
        {"chmod 646 $file", " (owner 0) can be written by other users"},
        {"rm $file; mkfifo $file", " (owner 0) is not a regular file"},
        {"mv $file $file.real; ln -s $file.real $file", " (owner 0) is not a regular file"},
    };
    // The temporary Subscriber is gone before the tampering, but its files stay, so the second one
    // meets an existing file that has been altered.
    for (const std::string& file : {kSegment, kLock, kEvent}) {
        for (const auto& [command, objection] : tamperings) {
            SCOPED_TRACE(file + ": " + command);
            Shell("rm -f /dev/shm/*");
            ASSERT_TRUE(Subscriber().Start());
            Shell("file=" + file + "; " + command);
            m_log.Clear();
            // The reader runs on without the channel.
            EXPECT_EQ(Subscriber().reader.Start(), LV_SUCCESS);
            EXPECT_TRUE(m_log.Has("refused, since " + file + objection));
        }
    }
}

TEST_F(Channel, ReaderTriesARefusedChannelAgainOnlyOnceItHasChanged) {
    for (const std::string& file : {kSegment, kLock, kEvent}) {
        SCOPED_TRACE(file);
        Shell("rm -f /dev/shm/*");
        plant("touch " + file);
        m_log.Clear();
        Subscriber subscriber;
        // Started directly, as Subscriber::Start also demands the flag.
        ASSERT_EQ(subscriber.reader.Start(), LV_SUCCESS);
        // The common beginning of both refusals, so the count is 1 for the planted file and 2 once
        // the FIFO has replaced it. A final count of 2 shows that opening the real channel added
        // none.
        const std::string refusal = "refused, since " + file + " (owner 65534)";
        // Each pass of the reader is many intervals on its clock.
        EXPECT_FALSE(WaitUntil([&] { return m_log.Count(refusal) > 1; }, 2s));
        EXPECT_EQ(m_log.Count(refusal), 1U);

        // In one step, or the reader could take the moment between to make the file its own.
        plant("mkfifo " + file + ".new && mv " + file + ".new " + file);
        EXPECT_TRUE(m_log.WaitFor(refusal + " is not a regular file"));
        std::filesystem::remove(file);
        VpnPublisher publisher;
        publisher.SetTunnel(STATE_PAUSED);
        EXPECT_TRUE(subscriber.Sees(STATE_PAUSED));
        EXPECT_TRUE(m_log.Has("The channel to the VPN agent is open"));
        EXPECT_EQ(m_log.Count(refusal), 2U);
    }
}

TEST_F(Channel, EventsCountPostsForEachSubscriberAndRefuseMisuse) {
    CInterProcessSync publisher(MODULE_ID_PUBLISHER, PRIMITIVE_EVENT, m_ok);
    EXPECT_TRUE(publisher.SignalAll());
    EXPECT_TRUE(publisher.SignalAll());
    for (const MODULE_ID module : {MODULE_ID_PYX, MODULE_ID_DOMORA, MODULE_ID_STANCEWARD}) {
        CInterProcessSync event(module, PRIMITIVE_EVENT, m_ok);
        // A wait of 0 is refused though two posts are pending, and takes neither: the two waits
        // below still succeed and the third runs out.
        EXPECT_FALSE(event.Wait(0) || event.SignalAll() || event.Unlink() || event.Lock() || event.Unlock());
        EXPECT_TRUE(event.Wait(1));
        EXPECT_TRUE(event.Wait(1));
        EXPECT_FALSE(event.Wait(1));
    }
    EXPECT_TRUE(publisher.SignalAll());
    // The publisher posts to the subscribers but has no event of its own to wait for or signal.
    EXPECT_FALSE(publisher.Wait(1) || publisher.Signal());
    EXPECT_TRUE(publisher.Unlink());
    EXPECT_FALSE(publisher.SignalAll());

    CInterProcessSync withoutSlot(static_cast<MODULE_ID>(3), PRIMITIVE_EVENT, m_ok);
    EXPECT_FALSE(m_ok || withoutSlot.Wait(1));
    EXPECT_TRUE(std::filesystem::is_empty("/dev/shm"));
}

TEST_F(Channel, ReaderReportsAgainWhileTheStateWordsKeepChanging) {
    // The number is how many reports a single post leads to. With no change there is one. In the
    // second case the reports write 1, 2 and 2 again, so the third changes nothing and is the
    // last. In the third case every report writes a new value, and the reader gives up after 11
    // instead of going round forever.
    const std::pair<std::function<void(CInterModuleVPNStateReaderWriter&, int)>, int> cases[] = {
        {[](auto&, int) {}, 1},
        {[](auto& writer, int reports) { writer.SetUserSessionChange(std::min(reports + 1, 2)); }, 3},
        {[](auto& writer, int reports) { writer.SetUserSessionChange(reports + 1); }, 11},
    };
    for (const auto& entry : cases) {
        VpnPublisher publisher;
        Subscriber subscriber;
        subscriber.onReport = [&] { entry.first(publisher.Writer(), subscriber.reports); };
        publisher.Post();
        ASSERT_TRUE(subscriber.Start());
        EXPECT_TRUE(WaitUntil([&] { return subscriber.reports >= entry.second; }));
        EXPECT_FALSE(WaitUntil([&] { return subscriber.reports > entry.second; }, 50ms));
        EXPECT_EQ(subscriber.reader.Stop(), LV_SUCCESS);
    }
}

TEST_F(Channel, ReaderKeepsItsRecordWhileTheLockIsHeld) {
    VpnPublisher publisher;
    publisher.SetTunnel(STATE_PAUSED);
    Subscriber subscriber;
    EXPECT_EQ(subscriber.reader.RegisterForVpnStateChangeNotification(nullptr), LV_FAILURE);
    CInterProcessSync lock(MODULE_ID_DOMORA, PRIMITIVE_LOCK, m_ok);
    ASSERT_TRUE(lock.Lock());
    ASSERT_TRUE(subscriber.Start());
    // Checked without waiting, so the first attempt to read must be over when Start returns. A
    // lock that is taken does not make Start fail.
    EXPECT_TRUE(m_log.Has("Unable to read the shared memory as the lock was not available"));
    EXPECT_EQ(subscriber.Latest().tunnelState, STATE_DISCONNECTED);

    lock.Unlock();
    // Gives the reader a reason to read again now that the lock is free.
    publisher.Post();
    EXPECT_TRUE(subscriber.Sees(STATE_PAUSED));
}

TEST_F(Channel, ReaderFollowsARestartedPublisherButNotAnImpostor) {
    Subscriber subscriber;
    ASSERT_TRUE(subscriber.Start());
    // The states differ, so the record left by the first publisher cannot satisfy the check on the
    // second.
    for (const VPN_TUNNEL_STATE state : {STATE_PAUSING, STATE_PAUSED}) {
        VpnPublisher publisher;
        publisher.SetTunnel(state);
        EXPECT_TRUE(subscriber.Sees(state));
    }
    {
        VpnPublisher impostor;
        // The event still works, so the reader is woken, but it must refuse the segment for its
        // owner and keep its old record.
        Shell("chown 65534 " + kSegment);
        impostor.SetTunnel(STATE_CONNECTED);
        EXPECT_TRUE(m_log.WaitFor("VPN notified the state/tnd change but unable to read the change"));
        EXPECT_NE(subscriber.Latest().tunnelState, STATE_CONNECTED);
    }
    Shell("mkfifo " + kEvent);
    EXPECT_TRUE(m_log.WaitFor("Unable to initialize the inter module sync event"));
    std::filesystem::remove(kEvent);

    VpnPublisher publisher;
    publisher.SetTunnel(STATE_RECONNECTING);
    EXPECT_TRUE(subscriber.Sees(STATE_RECONNECTING));
}

TEST(VpnStateLabel, IsEmptyForAValueOutsideItsEnum) {
    EXPECT_STREQ(LabelOf(NES_SECURE_GATEWAY_ACCESSIBLE).text, "Secure Gateway Accessible");
    EXPECT_STREQ(LabelOf(STATE_UNDEFINED).name, "STATE_UNDEFINED");
    // 33 is 32 and 1 together: a combination of values gets no label. The result is an empty
    // string and not a null pointer, which EXPECT_STREQ would tell apart.
    for (const uint32_t word : {0U, 33U, 128U}) {
        EXPECT_STREQ(LabelOf(static_cast<VPN_NETWORK_STATE>(word)).name, "");
    }
    EXPECT_STREQ(LabelOf(static_cast<VPN_TUNNEL_STATE>(10)).text, "");
}

} // namespace
