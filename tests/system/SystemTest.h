#pragma once

#include <numeric>

#include <gmock/gmock.h>

#include "support/Collector.h"
#include "support/Daemon.h"
#include "support/Feed.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"

// Drives the real daemon and plays its neighbours: the flow collector, the VPN agent and the IPFIX collector. Flows are
// told apart by their source port. Every test ends with an orderly exit, which is where the sanitizers report.
class SystemTest : public testing::Test {
protected:
    using Ports = std::vector<uint64_t>;

    // Under the built-in policy, paths, arguments and millisecond times are left out.
    static std::string policyWithAllFields() {
        return Element("DataCollectionPolicy",
                       Element("Policy", Element("NetworkType", "trusted,untrusted") + Element("Type", "exclude") +
                                             Element("Fields", "0")));
    }

    static Ports range(uint64_t first, size_t count) {
        Ports ports(count);
        std::iota(ports.begin(), ports.end(), first);
        return ports;
    }

    void TearDown() override {
        if (m_daemon) {
            EXPECT_EQ(m_daemon->Stop(), 0);
        }
    }

    // Collects on all networks and exports at once and without a throttle, unless `elements` says otherwise.
    void writeProfile(const std::string& elements = "") {
        WriteProfile(Element("CollectorConfiguration", Element("CollectorIP", "127.0.0.1") +
                                                           Element("Port", std::to_string(m_collector.Port()))) +
                     Element("CollectionMode", "all") + Element("AggInterval", "0") + Element("ThrottleRate", "0") +
                     elements);
    }

    void start(bool trusted, const std::string& elements = "", Daemon::Mode mode = Daemon::CONSOLE,
               const std::vector<std::string>& launcher = {}) {
        m_vpn.SetTrusted(trusted);
        writeProfile(elements);
        m_daemon.emplace(mode, launcher);
        m_daemon->State(); // Answered only after the profile has been applied.
    }

    // Both return when the daemon has acted on the change.
    void changeProfile(const std::string& elements) {
        const size_t loads = log().Count("New Profile loaded.");
        writeProfile(elements);
        ASSERT_TRUE(log().WaitFor("New Profile loaded.", loads + 1));
        m_daemon->State();
    }

    void setTrusted(bool trusted) {
        m_vpn.SetTrusted(trusted);
        ASSERT_TRUE(m_daemon->WaitForState(trusted ? "Caching is OFF" : "Caching is ON"));
    }

    APP_FLOW flow(uint16_t port, const std::string& local = kLocalIPv4, const std::string& remote = kTestHostIPv4) {
        return MakeFlowDatagram(m_program.Pid(), local, port, remote);
    }

    void send(const Ports& ports) {
        for (const uint64_t port : ports) {
            m_feed.Send(flow(port));
        }
    }

    // Returns when the daemon has dealt with everything sent so far, of which only the last may be damaged: it has
    // counted the damaged datagram sent last.
    void waitForIntake() {
        const uint64_t before = ignoredDatagrams();
        m_feed.SendBytes(AsBytes("end"));
        ASSERT_TRUE(WaitUntil([&] { return ignoredDatagrams() > before; }));
    }

    uint64_t ignoredDatagrams() {
        constexpr std::string_view kLine = "Damaged datagrams of the flow feed ignored: ";
        const std::string dump = m_daemon->State();
        const size_t line = dump.find(kLine);
        if (line == std::string::npos) {
            throw std::runtime_error("The state dump has no count of damaged datagrams");
        }
        return std::stoull(dump.substr(line + kLine.size()));
    }

    IpfixRecord waitForFlow(uint64_t port) {
        return m_collector
            .WaitForRecord([&](const IpfixRecord& record) {
                return record.IsFlow() && record.Number("sourceTransportPort") == port;
            })
            .value();
    }

    // Of all flows that have arrived once there are `count`, in the order of arrival.
    Ports arrived(size_t count) {
        EXPECT_TRUE(m_collector.WaitForFlows(count, 60s));
        Ports ports;
        for (const IpfixRecord& record : m_collector.Flows()) {
            ports.push_back(record.Number("sourceTransportPort"));
        }
        return ports;
    }

    Log& log() { return m_daemon->Output(); }

    ChildProcess m_program{{"sleep", "600"}, kNobody};
    VpnPublisher m_vpn;
    UdpCollector m_collector;
    Feed m_feed;
    std::optional<Daemon> m_daemon;
};
