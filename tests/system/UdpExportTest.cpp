#include <set>

#include "system/SystemTest.h"

namespace {

using testing::HasSubstr;

// A plain UDP collector tells the exporter nothing, unless its host refuses a datagram; so the exporter has to follow
// the way to it by itself.
class UdpExport : public SystemTest {
protected:
    static bool allArrived(Collector& collector, const Ports& ports) {
        return WaitUntil([&] {
            std::set<uint64_t> seen;
            for (const IpfixRecord& record : collector.Flows()) {
                seen.insert(record.Number("sourceTransportPort"));
            }
            return std::all_of(ports.begin(), ports.end(), [&](uint64_t port) { return seen.contains(port); });
        });
    }

    static std::string collectorAt(const std::string& address, uint16_t port) {
        return Element("CollectorIP", address) + Element("Port", std::to_string(port));
    }
};

// The new collector knows no templates, so it reads no record that comes before them.
TEST_F(UdpExport, ReopenedCollectorReadsEveryRecordSentAfterItReopened) {
    std::optional<UdpCollector> collector(std::in_place);
    const uint16_t port = collector->Port();
    start(true, Element("Port", std::to_string(port)));
    send(range(1, 5));
    ASSERT_TRUE(allArrived(*collector, range(1, 5)));

    collector.reset();
    const uint64_t refused = RefusedDatagrams();
    send(range(6, 5));
    ASSERT_TRUE(WaitUntil([&] { return RefusedDatagrams() > refused; }));
    collector.emplace("127.0.0.1", port);
    send(range(11, 10));
    EXPECT_TRUE(allArrived(*collector, range(11, 10)));
}

TEST_F(UdpExport, FollowsTheCollectorFromLoopbackToAnotherNetwork) {
    AddTestHost();
    UdpCollector remote(kTestHostIPv4);
    start(true);
    send(range(1, 5));
    ASSERT_TRUE(allArrived(m_collector, range(1, 5)));

    changeProfile(collectorAt(kTestHostIPv4, remote.Port()));
    send(range(6, 10));
    EXPECT_TRUE(allArrived(remote, range(6, 10)));
}

// While the machine has no address on the collector's network, every send would fail: the records wait, and the state
// says so.
TEST_F(UdpExport, FollowsChangesOfTheMachinesAddress) {
    AddTestHost();
    UdpCollector remote(kTestHostIPv4);
    start(true, collectorAt(kTestHostIPv4, remote.Port()));
    send(range(1, 5));
    ASSERT_TRUE(allArrived(remote, range(1, 5)));

    Shell("ip -batch - <<END\naddress del 192.0.2.1/24 dev eth0\naddress add 192.0.2.3/24 dev eth0\nEND");
    send(range(6, 5));
    EXPECT_TRUE(allArrived(remote, range(6, 5)));

    Shell("ip address del 192.0.2.3/24 dev eth0");
    send(range(11, 5));
    EXPECT_TRUE(m_daemon->WaitForState("Exporter State EXPORTER_ERROR"));
    Shell("ip address add 192.0.2.4/24 dev eth0");
    send(range(16, 5));
    EXPECT_TRUE(allArrived(remote, range(11, 10)));
    EXPECT_THAT(m_daemon->State(), HasSubstr("Exporter State EXPORTER_EXPORTING"));
}

// Its records wait as for any collector that cannot be reached, and go to the first port that a profile gives.
TEST_F(UdpExport, RefusesPortZero) {
    const std::string rest =
        Element("CollectionMode", "all") + Element("AggInterval", "0") + Element("ThrottleRate", "0");
    const std::pair<const char*, std::string> cases[] = {
        {"zero", Element("CollectorConfiguration", collectorAt("127.0.0.1", 0)) + rest},
        {"absent", Element("CollectorConfiguration", Element("CollectorIP", "127.0.0.1")) + rest},
    };
    for (const auto& [name, profile] : cases) {
        SCOPED_TRACE(name);
        m_vpn.SetTrusted(true);
        WriteProfile(profile);
        m_daemon.emplace();
        EXPECT_THAT(m_daemon->State(), HasSubstr("Exporter State EXPORTER_ERROR"));
        EXPECT_TRUE(log().Has("The collector's port is 0, so nothing can be sent to it"));
        const size_t before = m_collector.Flows().size();
        send(range(1, 20));
        waitForIntake();

        changeProfile("");
        EXPECT_TRUE(m_collector.WaitForFlows(before + 20));
        EXPECT_EQ(m_daemon->Stop(), 0);
        m_daemon.reset();
    }
}

} // namespace
