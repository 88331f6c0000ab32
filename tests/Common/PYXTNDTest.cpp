#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Common/PYXProfile.h"
#include "Common/PYXTND.h"
#include "Platform/Runtime/Logger.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/TlsServer.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"

namespace {

using Change = std::function<void(VpnPublisher&)>;

Change tunnel(VPN_TUNNEL_STATE state) {
    return [=](VpnPublisher& publisher) { publisher.SetTunnel(state, "10.0.0.1", "2001:db8::7"); };
}

template <typename Value>
Change set(bool (CInterModuleVPNStateReaderWriter::*setter)(Value), Value value) {
    return [=](VpnPublisher& publisher) {
        (publisher.Writer().*setter)(value);
        publisher.Post();
    };
}

// A publisher in a process of its own that makes its next change on each Step. To be created before any thread.
class PublisherProcess {
public:
    explicit PublisherProcess(const std::vector<Change>& changes) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_pid = fork();
        m_channel.Reset(ends[m_pid == 0 ? 0 : 1]);
        close(ends[m_pid == 0 ? 1 : 0]);
        if (m_pid == 0) {
            VpnPublisher publisher;
            for (auto change = changes.begin(); give() && take() && change != changes.end(); ++change) {
                (*change)(publisher);
            }
            _exit(0);
        }
        EXPECT_TRUE(take());
    }

    ~PublisherProcess() {
        m_channel.Reset();
        waitpid(m_pid, nullptr, 0);
    }

    bool Step() const { return give() && take(); }

private:
    bool give() const { return write(m_channel.Get(), "!", 1) == 1; }

    bool take() const {
        char token = 0;
        return read(m_channel.Get(), &token, 1) == 1;
    }

    pid_t m_pid = 0;
    UniqueFd m_channel;
};

class TrustMonitor : public testing::Test, public IPYXNetworkChangeObserver {
protected:
    TrustMonitor() { m_monitor.RegisterForNetworkChange(this); }

    void TearDown() override {
        m_monitor.Stop();
        m_monitor.DeRegisterForNetworkChange(this);
    }

    void OnVPNStateChange(const VPNSharedState& state) override { note(LabelOf(state.tunnelState).text); }
    void OnTNDStateChange() override { note(m_monitor.GetNetworkType() == TND_TRUSTED ? "trusted" : "untrusted"); }
    void OnNetworkTypeChange() override { ++m_interfaceChanges; }

    void note(const std::string& signal) {
        const std::lock_guard lock(m_mutex);
        m_signals += (m_signals.empty() ? "" : " ") + signal;
    }

    // All signals about the tunnel and trust since the last call.
    void expectSignals(const std::string& expected) {
        std::string signals;
        (void)WaitUntil([&] {
            const std::lock_guard lock(m_mutex);
            signals += (signals.empty() || m_signals.empty() ? "" : " ") + m_signals;
            m_signals.clear();
            return signals.size() >= expected.size();
        });
        EXPECT_EQ(signals, expected);
    }

    void start(const std::string& servers) {
        WriteProfile(Element("TrustedServerList", servers));
        ASSERT_EQ(m_monitor.Start(), LV_SUCCESS);
    }

    void reload(const std::string& elements) {
        WriteProfile(elements);
        EXPECT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
        m_monitor.OnProfileStateChange();
    }

    bool hasCaughtUpWithTheSegment() const {
        VPNSharedState copy;
        m_monitor.GetVPNState(copy);
        return std::memcmp(&copy, ReadFile("/dev/shm/tmp").data(), sizeof copy) == 0;
    }

    LogCapture m_log;
    CPYXTND& m_monitor = CPYXTND::GetInstance();
    std::atomic<int> m_interfaceChanges = 0;
    std::mutex m_mutex;
    std::string m_signals;
};

TEST_F(TrustMonitor, FollowsAPublisherInAnotherProcessWhenTheProfileHasNoList) {
    using Writer = CInterModuleVPNStateReaderWriter;
    const std::vector<std::pair<Change, std::string>> steps{
        {set(&Writer::SetTndNetworkType, NT_TRUSTED), ""},
        {set(&Writer::SetNetworkState, NES_NETWORK_ACCESSIBLE), "trusted"},
        {set(&Writer::SetNetworkState, static_cast<VPN_NETWORK_STATE>(32 | 64)), "untrusted"},
        {set(&Writer::SetNetworkState, NES_SECURE_GATEWAY_ACCESSIBLE), "trusted"},
        {tunnel(STATE_CONNECTING), "CONNECTING untrusted"},
        {tunnel(STATE_CONNECTED), "CONNECTED trusted"},
        {set(&Writer::SetNetworkState, NES_NO_DNS_CONNECTIVITY), ""},
        {set(&Writer::SetTndNetworkType, NT_UNTRUSTED), "untrusted"},
        {set(&Writer::SetNetworkInterfaceChange, NIFCHANGE_VPN_INTF_UP), "trusted"},
        {tunnel(STATE_DISCONNECTED), "DISCONNECTED untrusted"},
    };
    std::vector<Change> changes;
    for (const auto& step : steps) {
        changes.push_back(step.first);
    }
    const PublisherProcess publisher(changes);
    WriteProfile("");
    WriteFile(ScratchPath("mask"), "4");
    ILogger::InitialiseDebugLogging(ScratchPath("mask"));
    ASSERT_EQ(m_monitor.Start(), LV_SUCCESS);
    EXPECT_EQ(m_monitor.GetNetworkType(), TND_UNTRUSTED);

    for (const auto& step : steps) {
        SCOPED_TRACE(&step - steps.data());
        ASSERT_TRUE(publisher.Step());
        ASSERT_TRUE(WaitUntil([&] { return hasCaughtUpWithTheSegment(); }));
        expectSignals(step.second);
    }
    EXPECT_TRUE(m_log.Has("VPN Ip address = 16777226 10.0.0.1"));
    EXPECT_TRUE(
        m_log.Has("Tunnel State : CONNECTED Network State : No DNS Network Interface State : VPN Interface Up "
                  "TND State : UnTrusted"));
}

TEST_F(TrustMonitor, StartsOnceAlsoWithoutTheChannelAndTakesItUpLater) {
    m_monitor.OnProfileStateChange();
    EXPECT_TRUE(m_log.Has("TND client instance not initialized"));

    Shell("touch /dev/shm/tmp; chown 65534 /dev/shm/tmp");
    WriteProfile("");
    EXPECT_EQ(m_monitor.Start(), LV_SUCCESS);
    EXPECT_TRUE(m_log.Has("Initial network type: untrusted"));
    EXPECT_EQ(m_monitor.Start(), LV_ALREADY_INITIALIZED);

    std::filesystem::remove("/dev/shm/tmp");
    VpnPublisher publisher;
    publisher.SetTunnel(STATE_CONNECTED);
    expectSignals("CONNECTED trusted");
    EXPECT_EQ(m_monitor.GetTunnelState(), STATE_CONNECTED);
}

TEST_F(TrustMonitor, TrustsTheRightHashOnlyAlsoAfterReloads) {
    const TlsServer server;
    const std::string wrong = TrustedServerElement("127.0.0.1", server.Port(), std::string(64, 'a'));
    start(wrong);
    expectSignals("untrusted");
    reload(Element("TrustedServerList", wrong + server.ProfileElement()));
    expectSignals("trusted");

    const int probes = server.Connections();
    reload(Element("TrustedServerList", wrong + server.ProfileElement()));
    expectSignals("");
    EXPECT_EQ(server.Connections(), probes);

    m_log.Clear();
    reload(Element("TrustedServerList", wrong));
    EXPECT_TRUE(m_log.WaitFor("was not confirmed: Its certificate has the hash"));
    expectSignals("untrusted");

    reload(Element("TrustedServerList", server.ProfileElement()));
    expectSignals("trusted");
    reload("");
    expectSignals("untrusted");
}

TEST_F(TrustMonitor, ALaterListTakesTheDecisionFromTheVpnAgent) {
    VpnPublisher publisher;
    publisher.SetTrusted(true);
    WriteProfile("");
    ASSERT_EQ(m_monitor.Start(), LV_SUCCESS);
    EXPECT_EQ(m_monitor.GetNetworkType(), TND_TRUSTED);

    const auto& network = LVRuntime::NetworkMonitor::CNetworkMonitor::GetInstance();
    const std::string literals = TrustedServerElement("127.0.0.1", 1) + TrustedServerElement("fe80::1%lo", 1);
    reload(Element("TrustedServerList",
                   literals + TrustedServerElement("localhost", 1) + TrustedServerElement("second.test", 1)));
    expectSignals("untrusted");
    EXPECT_EQ(network.GetSecondaryHostURL(), "localhost");
    reload(Element("TrustedServerList", literals));
    EXPECT_EQ(network.GetSecondaryHostURL(), "");
}

TEST_F(TrustMonitor, ATunnelChangeWithdrawsTrustUntilTheServerAnswersAgain) {
    VpnPublisher publisher;
    TlsServer server;
    start(server.ProfileElement());
    expectSignals("trusted");

    server.Pause(true);
    publisher.SetTunnel(STATE_CONNECTED);
    expectSignals("CONNECTED untrusted");
    server.Pause(false);
    expectSignals("trusted");

    publisher.SetTunnel(STATE_RECONNECTING);
    expectSignals("RECONNECTING untrusted");
    EXPECT_EQ(server.Connections(), 2);
    publisher.SetTunnel(STATE_DISCONNECTED);
    expectSignals("DISCONNECTED trusted");
}

TEST_F(TrustMonitor, TrustComesBackByItselfWithTheLink) {
    AddTestHost();
    const TlsServer server(kTestHostIPv4);
    start(server.ProfileElement());
    expectSignals("trusted");

    Shell("ip link set eth0 down");
    expectSignals("untrusted");
    EXPECT_TRUE(m_log.WaitFor("was not confirmed: Network is unreachable"));
    EXPECT_EQ(m_interfaceChanges, 1);
    Shell("ip link set eth0 up");
    expectSignals("trusted");
}

TEST_F(TrustMonitor, TrustReturnsAfterAnotherInterfaceHasGoneDown) {
    AddTestHost();
    const TlsServer server;
    start(server.ProfileElement());
    expectSignals("trusted");
    Shell("ip link set eth0 down");
    expectSignals("untrusted trusted");
}

TEST_F(TrustMonitor, ADeletedProfileLeavesNoStaleVerdict) {
    const TlsServer server;
    start(server.ProfileElement());
    expectSignals("trusted");
    CPYXProfile::GetInstance().ResetToDefaults();
    m_monitor.OnProfileStateChange();
    expectSignals("");

    Shell("ip address add 10.0.0.1/8 dev lo");
    expectSignals("untrusted");
    reload(Element("TrustedServerList", server.ProfileElement()));
    expectSignals("trusted");
}

TEST_F(TrustMonitor, ResetsAndStopsAmidChangesFromEverySide) {
    VpnPublisher publisher;
    const TlsServer server;
    const std::jthread changes([&](const std::stop_token& stop) {
        for (int round = 0; !stop.stop_requested(); ++round) {
            publisher.SetTunnel(round % 2 == 0 ? STATE_CONNECTED : STATE_DISCONNECTED);
            m_monitor.OnInterfaceChange(LVRuntime::NetworkMonitor::INTERFACE_DOWN);
            m_monitor.OnNetworkStateChange(LVRuntime::NetworkMonitor::NETWORK_REACHABLE);
            std::this_thread::sleep_for(1ms * (round % 8));
        }
    });
    for (int round = 0; round < 20; ++round) {
        start(server.ProfileElement());
        reload(Element("TrustedServerList", server.ProfileElement() + server.ProfileElement()));
        const int probes = server.Connections();
        EXPECT_TRUE(WaitUntil([&] { return server.Connections() > probes + 1; }));
        EXPECT_EQ(m_monitor.Stop(), LV_SUCCESS);
    }
}

} // namespace
