#include <mutex>
#include <numeric>

#include <gmock/gmock.h>

#include "Common/ConditionEvent.h"
#include "kdf/api/layer4/pyx_user_kdf_ipc.h"
#include "support/Feed.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Wait.h"

namespace {

using testing::ElementsAre;

constexpr uint32_t kThrowingPid = 666;

class Listener : public testing::Test {
protected:
    Listener() {
        EXPECT_EQ(m_status, LV_SUCCESS);
        m_open.Set();
        m_listener.Start();
    }

    std::vector<uint32_t> delivered() {
        const std::lock_guard lock(m_mutex);
        return m_delivered;
    }

    [[nodiscard]] bool waitForDeliveries(size_t count) {
        return WaitUntil([&] { return delivered().size() >= count; });
    }

    // Keeps the listener busy in a callback until m_open is set.
    void occupy(const Feed& feed) {
        m_open.Reset();
        feed.Send(PYX_PID_INFO{.pid = 1});
        ASSERT_TRUE(waitForDeliveries(1));
    }

    void deliver(uint32_t pid) {
        if (pid == kThrowingPid) {
            throw std::runtime_error("no memory");
        }
        {
            const std::lock_guard lock(m_mutex);
            m_delivered.push_back(pid);
        }
        m_open.TimedWait(std::chrono::steady_clock::now() + 20s);
    }

    LogCapture m_log;
    boost_ext::condition_event m_open{false};
    std::mutex m_mutex;
    std::vector<uint32_t> m_delivered;
    std::vector<size_t> m_batchEnds; // How many had been delivered at the end of each batch.
    LV_STATUSCODE m_status = LV_FAILURE;
    PyxUserKdfIpc m_listener{kFlowFeedPort,
                             [this](const APP_FLOW& flow, const FLOW_FACTS*) { deliver(flow.pid); },
                             [this](const PYX_PID_INFO& notice) { deliver(notice.pid); },
                             [this] {
                                 const std::lock_guard lock(m_mutex);
                                 m_batchEnds.push_back(m_delivered.size());
                             },
                             nullptr,
                             m_status};
};

// The first of each kind is told at once, and the second in a count at the stop.
TEST_F(Listener, RejectsDamagedDatagramsTellingEachKindInFewLinesAndGoesOn) {
    const struct {
        size_t size;
        DATAGRAM_HEADER header;
        const char* line;
    } cases[] = {
        {1500, {1447, 1, 1}, "Received 1500 bytes (more than expected (1447), ignoring data)"},
        {100, {1447, 1, 1}, "Received 100 bytes (too little)"},
        {0, {}, nullptr},
        {8, {8, 1, 3}, "Unknown type of datagram: 3 "},
        {1447, {1447, 2, 1}, "Unknown version of the flow data: 2 "},
        {1447, {1446, 1, 1}, "Invalid total length in the flow data: 1446 "},
        {8, {1447, 1, 1}, nullptr},
        {8, {8, 7, 2}, "Unknown version of the pid info message: 7 "},
        {8, {9, 1, 2}, "Invalid total length in the pid info message: 9 "},
        {1447, {8, 1, 2}, nullptr},
    };
    const Feed feed;
    for (const auto& damaged : cases) {
        Bytes bytes(1500);
        std::memcpy(bytes.data(), &damaged.header, sizeof damaged.header);
        feed.SendBytes({bytes.data(), damaged.size});
        EXPECT_TRUE(damaged.line == nullptr || m_log.WaitFor(damaged.line)) << damaged.line;
    }
    APP_FLOW noFamily = MakeFlowDatagram(5);
    noFamily.family = 0;
    feed.Send(noFamily);
    EXPECT_TRUE(m_log.WaitFor("Unknown address family in the flow data: 0 "));
    APP_FLOW wideProtocol = MakeFlowDatagram(6);
    wideProtocol.protocol = 300;
    feed.Send(wideProtocol);
    EXPECT_TRUE(m_log.WaitFor("Invalid protocol in the flow data: 300 "));

    APP_FLOW icmp = MakeFlowDatagram(7);
    icmp.protocol = 1;
    feed.Send(icmp);
    feed.Send(MakeFlowDatagram(kThrowingPid));
    feed.Send(PYX_PID_INFO{.pid = 8});
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_THAT(delivered(), ElementsAre(7, 8));
    EXPECT_EQ(m_log.Count("Unknown protocol in the flow data!!!"), 1U);
    EXPECT_TRUE(m_log.Has("ioservice_thread error 'no memory'"));
    EXPECT_EQ(m_log.Count("Received 0 bytes"), 0U);

    EXPECT_TRUE(m_listener.Stop());
    for (const char* kind :
         {"too little", "invalid total length in the flow data", "invalid total length in the pid info message"}) {
        EXPECT_EQ(m_log.Count(std::string("Ignored 1 more damaged datagram(s) of the flow feed: ") + kind), 1U) << kind;
    }
    EXPECT_EQ(m_log.Count("Ignored "), 3U);
}

TEST_F(Listener, RefusesOtherUsersWithoutFloodingTheLog) {
    const Feed root;
    const Feed stranger(kNobody);
    occupy(root);
    for (int i = 0; i < 100; ++i) {
        stranger.Send(MakeFlowDatagram(2));
        stranger.SendBytes(AsBytes("damaged"));
    }
    Feed(kNobody).Send(MakeFlowDatagram(3)); // Gone by the time it is checked.
    root.Send(MakeFlowDatagram(4));
    m_open.Set();

    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_THAT(delivered(), ElementsAre(1, 4));
    constexpr std::string_view kRefusal = " datagram(s) not known to come from root";
    EXPECT_EQ(m_log.Count(kRefusal), 1U);
    EXPECT_TRUE(m_log.Has("Refused 1 datagram(s)"));
    EXPECT_FALSE(m_log.Has("too little"));

    // What the limit on the rate held back is written at the stop.
    EXPECT_TRUE(m_listener.Stop());
    EXPECT_EQ(m_log.Count(kRefusal), 2U);
    EXPECT_TRUE(m_log.Has("Refused 200 datagram(s)"));
}

// A verdict belongs to a socket, not to its port: another user's socket that later has the port is judged afresh.
// A refusal shows in the log only the first time, so that case comes first.
TEST_F(Listener, ForgetsASenderWhosePortAnotherUserHasTaken) {
    const struct {
        std::optional<uid_t> first;
        std::optional<uid_t> then;
    } cases[] = {{std::nullopt, kNobody}, {kNobody, std::nullopt}};
    const Feed marker;
    uint32_t pid = 0;
    for (const auto& [first, then] : cases) {
        std::optional<Feed> earlier(std::in_place, first);
        const uint16_t port = earlier->Port();
        earlier->Send(MakeFlowDatagram(++pid));
        marker.Send(MakeFlowDatagram(++pid)); // Handled after the earlier one.
        ASSERT_TRUE(WaitUntil([&] { return std::ranges::count(delivered(), pid) > 0; }));
        earlier.reset();

        const Feed later(then, port);
        const uint32_t laterPid = ++pid;
        EXPECT_TRUE(WaitUntil([&] {
            later.Send(MakeFlowDatagram(laterPid));
            return then ? m_log.Has("Refused ") : std::ranges::count(delivered(), laterPid) > 0;
        })) << "from "
            << (then ? "another user" : "root");
    }
}

TEST_F(Listener, EndsEachBatchOfWhatArrivedTogetherAfterItsLastDatagram) {
    const Feed feed;
    occupy(feed);
    for (uint32_t pid = 2; pid <= 50; ++pid) {
        feed.Send(MakeFlowDatagram(pid));
    }
    m_open.Set();
    ASSERT_TRUE(WaitUntil([&] {
        const std::lock_guard lock(m_mutex);
        return !m_batchEnds.empty() && m_batchEnds.back() == 50;
    }));
    {
        const std::lock_guard lock(m_mutex);
        EXPECT_LE(m_batchEnds.size(), 4U) << "not taken in batches";
        EXPECT_TRUE(std::is_sorted(m_batchEnds.begin(), m_batchEnds.end()));
    }
    std::vector<uint32_t> expected(50);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(delivered(), expected);
}

TEST_F(Listener, DeliversTheBacklogOfAClosedSenderAlsoWhileStopping) {
    {
        const Feed feed;
        occupy(feed);
        for (int i = 0; i < 3000; ++i) {
            feed.Send(MakeFlowDatagram(2));
        }
    }
    EXPECT_FALSE(m_listener.Stop());
    m_open.Set();
    ASSERT_TRUE(m_log.WaitFor("ioservice_thread done"));
    EXPECT_EQ(delivered().size(), 3001U);
}

TEST_F(Listener, CountsWhatOverflowsTheReceiveBuffer) {
    constexpr size_t kSent = 12000;
    const Feed feed;
    occupy(feed);
    for (size_t i = 1; i < kSent; ++i) {
        feed.Send(MakeFlowDatagram(2));
    }
    m_open.Set();
    ASSERT_TRUE(m_log.WaitFor("Lost "));
    EXPECT_TRUE(WaitUntil([&] { return m_log.Has("Lost " + std::to_string(kSent - delivered().size()) + " "); }));
}

} // namespace
