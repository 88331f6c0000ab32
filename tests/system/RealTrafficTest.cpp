#include <filesystem>
#include <set>
#include <thread>

#include "support/Dns.h"
#include "support/Flooder.h"
#include "support/FlowCounter.h"
#include "support/Traffic.h"
#include "system/SystemTest.h"

namespace {

using testing::IsSupersetOf;

// Nobody plays the flow collector here: the daemon runs as a service and observes the sandbox's own traffic.
class RealTraffic : public SystemTest {
protected:
    RealTraffic() { AddTestHost(); }

    void startService(bool trusted) { start(trusted, policyWithAllFields(), Daemon::SERVICE); }

    IpfixRecord waitForFlowTo(uint64_t port) {
        return m_collector
            .WaitForRecord([&](const IpfixRecord& record) {
                return record.IsFlow() && record.Number("destinationTransportPort") == port;
            })
            .value();
    }

    void expectWholeBurst(size_t count) {
        ASSERT_TRUE(m_collector.WaitForFlows(count, 60s)) << m_collector.Flows().size();
        std::vector<uint64_t> sizes;
        for (const IpfixRecord& record : m_collector.TakeFlows()) {
            sizes.push_back(record.Number("bytesOut"));
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_TRUE(sizes == range(1, count));
    }
};

TEST_F(RealTraffic, ExchangesArriveWithExactBytesAndTheirProcess) {
    startService(true);
    uint16_t port = 1000;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        for (const std::string server : {kTestHostIPv4, kTestHostIPv6, kLocalIPv4, kLocalIPv6}) {
            const size_t request = ++port;
            const size_t reply = type == SOCK_STREAM ? 3'000'000 : 1200;
            Exchange(type, server, port, request, reply);

            const bool outbound = server == kTestHostIPv4 || server == kTestHostIPv6;
            const std::map<std::string, std::string> expected{
                {server.find(':') == std::string::npos ? "destinationIPv4Address" : "destinationIPv6Address", server},
                {"protocolIdentifier", type == SOCK_STREAM ? "6" : "17"},
                {"flowDirection", outbound ? "1" : "0"},
                {"bytesOut", std::to_string(outbound ? request : reply)},
                {"bytesIn", std::to_string(outbound ? reply : request)},
                {"pid", std::to_string(getpid())},
                {"parentPid", std::to_string(getppid())},
                {"processName", "system_tests"},
                {"processPath", std::filesystem::canonical("/proc/self/exe")},
            };
            EXPECT_THAT(waitForFlowTo(port).fields, IsSupersetOf(expected));
        }
    }
    EXPECT_EQ(m_collector.Flows().size(), 8U);
}

TEST_F(RealTraffic, ANameResolvedJustBeforeAppearsAsTheHost) {
    startService(true);
    const UniqueFd resolver = ServerSocket(SOCK_DGRAM, "127.0.0.1", 53);
    const UniqueFd server = ServerSocket(SOCK_STREAM, kTestHostIPv4, 80);
    ChildProcess client({"bash", "-c", "exec 3<>/dev/tcp/www.corp.example/80"});
    ASSERT_TRUE(WaitUntil([&] {
        AnswerWaitingRequests(resolver, {{"www.corp.example", "edge.example"}, {"edge.example", kTestHostIPv4}});
        return client.Wait(0ms);
    }));
    EXPECT_EQ(waitForFlowTo(80)["destinationHost"], "www.corp.example");
}

TEST_F(RealTraffic, ShortLivedProgramsAreAllNamedAndNearlyAllLookedUp) {
    constexpr size_t kRuns = 200;
    constexpr auto kRoundTrip = 10ms; // Of a real network. Without it this would test the machine's load.
    startService(true);
    const UniqueFd listener = ServerSocket(SOCK_STREAM, kTestHostIPv4, 80);
    ChildProcess loop(
        {"sh", "-c", "for run in $(seq " + std::to_string(kRuns) + "); do curl -s --noproxy '*' 192.0.2.2; done"});
    for (size_t run = 0; run < kRuns; ++run) {
        const UniqueFd connection = Accept(listener);
        char request[1000];
        ASSERT_GT(read(connection.Get(), request, sizeof request), 0);
        std::this_thread::sleep_for(kRoundTrip);
        dprintf(connection.Get(), "HTTP/1.0 204 No Content\r\n\r\n");
    }
    ASSERT_EQ(loop.Wait(), 0);
    ASSERT_TRUE(m_collector.WaitForFlows(kRuns));

    const std::string path = std::filesystem::canonical("/usr/bin/curl");
    const std::string hash = Shell("sha256sum " + path).substr(0, 64);
    std::set<uint64_t> pids;
    size_t lookedUp = 0;
    for (const IpfixRecord& record : m_collector.Flows()) {
        EXPECT_EQ(record["processName"], "curl");
        EXPECT_TRUE(pids.insert(record.Number("pid")).second);
        lookedUp += record["processPath"] == path && record["processHash"] == hash ? 1 : 0;
    }
    EXPECT_EQ(pids.size(), kRuns);
    EXPECT_GE(lookedUp, kRuns * 95 / 100);
}

TEST_F(RealTraffic, ABurstArrivesWholeWhileExportingAndWhileCaching) {
    constexpr int64_t kConnections = 5000;
    startService(true);
    ConnectionBurst(80, kConnections);
    expectWholeBurst(kConnections);

    setTrusted(false);
    ConnectionBurst(81, kConnections);
    ASSERT_TRUE(WaitUntil([] { return CachedRows() >= kConnections; }, 60s));
    setTrusted(true);
    expectWholeBurst(kConnections);
}

// Four senders make 16,000 connections a second for five seconds, more than the collector's backlog can hold: the
// listener must take the reports as fast as they come. A sanitized daemon is several times slower, and is only asked
// to keep up with a quarter of that rate.
TEST_F(RealTraffic, AStormOfConnectionsIsReportedWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint32_t kPerSecond = 4000;
#else
    constexpr uint32_t kPerSecond = 16000;
#endif
    constexpr uint64_t kConnections = 5 * kPerSecond;
    const FlowCounter counter;
    start(true, Element("Port", std::to_string(counter.Port())), Daemon::SERVICE);
    MakeConnections(kConnections, kPerSecond);
    EXPECT_EQ(counter.Settle(kConnections), kConnections);
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_FALSE(log().Has(" lost "));
}

// Made as fast as four senders can, connections come faster than the collector may send their reports (48 every 2 ms),
// unless the machine is too busy to make them that fast. What it cannot report is told soon after the storm, in one
// line that holds the whole count.
TEST_F(RealTraffic, LossesOfAStormAreToldWholeSoonAfterItEnds) {
    constexpr uint64_t kConnections = 120000;
    constexpr std::string_view kLost = "The flow collector lost ";
    const FlowCounter counter;
    start(true, Element("Port", std::to_string(counter.Port())), Daemon::SERVICE);
    MakeConnections(kConnections, 0);
    const auto end = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return log().Has(kLost) || counter.Count() == kConnections; }));
    if (!log().Has(kLost)) {
        GTEST_SKIP() << "The senders were too slow to outrun the collector";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - end, 10s);
    EXPECT_EQ(log().Sum(kLost) + counter.Settle(kConnections), kConnections);
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_EQ(log().Count(" lost "), 1U);
}

// Any user may send to the daemon's port. Another user's flood must neither pause the collector nor crowd out a feed of
// root's, and what was refused is counted in full, in few lines.
TEST_F(RealTraffic, AnotherUsersFloodHidesNeitherRealFlowsNorARootFeed) {
    constexpr size_t kConnections = 100;
    constexpr uint16_t kFirstFedPort = 40000;
    constexpr size_t kFed = 1000;
    startService(true);
    const APP_FLOW forged = flow(1);
    Flooder flood(kNobody, {reinterpret_cast<const uint8_t*>(&forged), sizeof forged}, 500'000'000, 90s);
    ASSERT_TRUE(WaitUntil([&] { return flood.Attempts() > 100'000; }));

    ConnectionBurst(80, kConnections);
    send(range(kFirstFedPort, kFed));
    const auto to = [](uint64_t port) {
        return [port](const IpfixRecord& record) {
            return record.IsFlow() && record.Number("destinationTransportPort") == port;
        };
    };
    const auto values = [&](uint64_t port, const char* field) {
        Ports found;
        for (const IpfixRecord& record : m_collector.Records(to(port))) {
            found.push_back(record.Number(field));
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_TRUE(m_collector.WaitForRecords(to(80), kConnections, 30s));
    EXPECT_TRUE(m_collector.WaitForRecords(to(443), kFed, 10s));
    ASSERT_TRUE(flood.Running()) << "The flood ended before the check did";
    flood.Stop();
    EXPECT_EQ(values(80, "bytesOut"), range(1, kConnections));
    EXPECT_EQ(values(443, "sourceTransportPort"), range(kFirstFedPort, kFed));

    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_GT(flood.Refused(), 100'000U);
    EXPECT_EQ(log().Sum("Refused "), flood.Refused());
    EXPECT_LE(log().Count(" datagram(s) that other users sent"), 2U); // At once, and the rest at the stop.
    EXPECT_FALSE(log().Has("Lost "));
}

TEST_F(RealTraffic, NothingIsReportedOfTheTimeWhenCollectionWasOff) {
    startService(true);
    // Off and on again before the connection ends: a collector that kept observing would then report it.
    changeProfile(Element("CollectionMode", "off"));
    {
        const auto unseen = ConnectedPair(SOCK_STREAM, kTestHostIPv4, 80);
        changeProfile("");
    }
    Exchange(SOCK_STREAM, kTestHostIPv4, 81, 1, 1);
    waitForFlowTo(81);
    EXPECT_EQ(m_collector.Flows().size(), 1U);
}

} // namespace
