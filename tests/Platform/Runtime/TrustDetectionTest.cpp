#include <poll.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <gmock/gmock.h>
#include <openssl/x509_vfy.h>

#include "Platform/Runtime/CertStore.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/Runtime/TrustProbe.h"
#include "Platform/Runtime/TrustedNetworkDetection.h"
#include "support/Files.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/TlsServer.h"
#include "support/Wait.h"

using namespace LVRuntime::NetworkMonitor;
using testing::Each;
using testing::ElementsAre;

namespace {

CTrustedServer server(const std::string& address, uint16_t port, const std::string& hash = "") {
    CTrustedServer made;
    made.SetAddress(address);
    made.SetPort(port);
    made.SetCertificateHash(hash);
    return made;
}

CTrustedServer pinned(const TlsServer& running) {
    return server("127.0.0.1", running.Port(), running.Hash());
}

std::string objectionTo(const CTrustedServer& target, std::chrono::milliseconds limit = 20s) {
    return ObjectionToServer(target, limit, Waker()).value_or("none");
}

TEST(CertStore, ChecksIssuerDatesPurposeAndHost) {
    LogCapture log;
    const TestCertificate root = TestCertificate::Authority();
    root.InstallAsTrusted();
    const TestCertificate good = root.IssueAuthority().Issue({"host.test", "*.any.test", "192.0.2.9", "fe80::9"});
    const struct {
        TestCertificate certificate;
        std::string host;
        uint32_t error;
    } cases[] = {
        {good, "HOST.test.", X509_V_OK},
        {good, "a.any.test", X509_V_OK},
        {good, "192.0.2.9", X509_V_OK},
        {good, "fe80::9%eth0", X509_V_OK},
        {good, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
        {good, ".test", X509_V_ERR_HOSTNAME_MISMATCH},
        {good, "", X509_V_ERR_HOSTNAME_MISMATCH},
        {good, "192.0.2.8", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {root.Issue({"host.test"}, kExpired), "host.test", X509_V_ERR_CERT_HAS_EXPIRED},
        {root.Issue({"host.test"}, {1, 2}), "host.test", X509_V_ERR_CERT_NOT_YET_VALID},
        {root.Issue({"host.test"}, {}, "clientAuth"), "host.test", X509_V_ERR_INVALID_PURPOSE},
        {TestCertificate::Authority().Issue({"host.test"}), "host.test", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
    };
    const COSXCertStore store;
    uint32_t error = 0;
    for (const auto& entry : cases) {
        LVRuntime::CertificateChain chain;
        for (const auto& certificate : entry.certificate.Chain()) {
            chain.push_back(std::make_shared<LVRuntime::Certificate>(certificate.get()));
        }
        EXPECT_EQ(store.VerifyServerCertificate(chain, entry.host, error) == LV_SUCCESS, entry.error == X509_V_OK);
        EXPECT_EQ(error, entry.error) << entry.host;
    }
    EXPECT_EQ(store.VerifyServerCertificate({}, "host.test", error), LV_FAILURE);
}

TEST(TrustProbe, BelievesTheHashOrElseTheTrustStore) {
    LogCapture log;
    WriteFile("/etc/hosts", "::1 host.test other.test\n127.0.0.1 host.test other.test\n");
    const TestCertificate root = TestCertificate::Authority();
    const TlsServer running(root.IssueAuthority().Issue({"host.test"}), "127.0.0.1", 443);

    EXPECT_EQ(objectionTo(server("other.test", 0, running.Hash())), "none");
    EXPECT_EQ(objectionTo(server("127.0.0.1", 443, boost::to_upper_copy(running.Hash()))), "none");
    EXPECT_EQ(objectionTo(server("host.test", 0)), "Its certificate is not trusted");

    root.InstallAsTrusted();
    EXPECT_EQ(objectionTo(server("host.test", 0)), "none");
    EXPECT_EQ(objectionTo(server("other.test", 0)), "Its certificate is not trusted");
    EXPECT_THAT(objectionTo(server("host.test", 0, root.Hash())), testing::StartsWith("Its certificate has the hash"));
}

TEST(TrustProbe, GivesUpOnServersThatAreAbsentSilentOrRude) {
    EXPECT_EQ(objectionTo(server("127.0.0.1", 1)), "Connection refused");
    EXPECT_NE(objectionTo(server("", 1)), "none");

    const UniqueFd silent = ServerSocket(SOCK_STREAM, "::1");
    EXPECT_EQ(objectionTo(server("::1", LocalPort(silent)), 50ms), "Connection timed out");

    // Nonsense makes the client send an alert, to a connection that has been reset by then.
    const UniqueFd rude = ServerSocket(SOCK_STREAM, "127.0.0.1");
    constexpr int kRounds = 50;
    const std::jthread hangingUp([&] {
        for (int round = 0; round < kRounds; ++round) {
            const UniqueFd client(accept4(rude.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            send(client.Get(), "\x16\x03\x03\x00\x04zzzz", 9, MSG_NOSIGNAL);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_NE(objectionTo(server("127.0.0.1", LocalPort(rude))), "none");
    }
}

class Detection : public testing::Test, ITrustedStateChangeObserver {
protected:
    Detection() { m_detection.RegisterForTrustedStateChange(this); }

    // Its thread may be calling this object, which must therefore still be whole.
    void TearDown() override { m_detection.Stop(); }

    void start(const TrustedServerList& servers) {
        m_detection.SetTrustedServerList(servers);
        EXPECT_EQ(m_detection.Start(), LV_SUCCESS);
    }

    void OnTrustedStateChange(TNDState state) override { m_verdicts.push_back(state); }

    std::vector<TNDState> verdicts(size_t atLeast) {
        std::vector<TNDState> copy;
        EXPECT_TRUE(WaitUntil([&] {
            const std::lock_guard lock(m_mutex);
            copy = m_verdicts;
            return copy.size() >= atLeast;
        }));
        return copy;
    }

    LogCapture m_log;
    std::recursive_mutex m_mutex;
    std::vector<TNDState> m_verdicts;
    CTrustedNetworkDetection m_detection{m_mutex, {.handshakeLimit = 1h, .firstRetry = 5ms, .longestRetry = 40ms}};
};

TEST_F(Detection, RetriesQuietlyUntilAnyServerAnswersAndThenRests) {
    const TestCertificate certificate = TestCertificate::Authority().Issue({"host.test"});
    start({server("127.0.0.1", 1), server("127.0.0.1", 4433, certificate.Hash()), server("127.0.0.1", 2)});
    EXPECT_EQ(m_detection.Start(), LV_ALREADY_RUNNING);
    EXPECT_THAT(verdicts(5), Each(TND_UNTRUSTED));

    const TlsServer running(certificate, "127.0.0.1", 4433);
    EXPECT_TRUE(WaitUntil([&] { return m_detection.GetTNDState() == TND_TRUSTED; }));
    EXPECT_FALSE(WaitUntil([&] { return running.Connections() > 1; }, 100ms));
    EXPECT_EQ(m_log.Count("Trusted server 127.0.0.1 port 1 was not confirmed: Connection refused"), 1U);
}

TEST_F(Detection, DiscardsAVerdictThatWasWaitingForTheMutexDuringAReset) {
    TlsServer running;
    running.Pause(true);
    start({pinned(running)});
    ASSERT_TRUE(WaitUntil([&] { return running.Connections() == 1; }));
    {
        const std::lock_guard lock(m_mutex);
        running.Pause(false);
        // The server takes one client at a time, so the first handshake is over when this one is.
        EXPECT_EQ(objectionTo(pinned(running)), "none");
        m_detection.AbortAndResetTNDState(TND_UNKNOWN);
    }
    EXPECT_FALSE(WaitUntil([&] { return !verdicts(0).empty(); }, 100ms));

    EXPECT_FALSE(m_detection.HasTNDConfigChanged({pinned(running)}));
    EXPECT_TRUE(m_detection.HasTNDConfigChanged({server("127.0.0.1", 1)}));
    m_detection.NotifyProfileChange();
    EXPECT_THAT(verdicts(1), Each(TND_UNTRUSTED));
}

TEST_F(Detection, LeavesASilentServerOrNameServerBehind) {
    WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    const UniqueFd nameServer = ServerSocket(SOCK_DGRAM, "127.0.0.1", 53);
    const UniqueFd silent = ServerSocket(SOCK_STREAM, "127.0.0.1");
    start({server("127.0.0.1", LocalPort(silent))});
    ASSERT_EQ(Waker().Wait(silent.Get(), POLLIN, 20s), Waker::Result::Ready);

    m_detection.SetTrustedServerList({server("slow.test", 0)});
    m_detection.NotifyProfileChange();
    ASSERT_EQ(Waker().Wait(nameServer.Get(), POLLIN, 20s), Waker::Result::Ready);
    EXPECT_EQ(m_detection.Stop(), LV_SUCCESS);
    EXPECT_THAT(verdicts(0), ElementsAre());
}

struct LinkReports final : INetworkChangeObserver {
    void OnInterfaceChange(INTERFACE_CHANGE change) override { pending += change == INTERFACE_DOWN ? "down " : "up "; }

    void OnNetworkStateChange(NETWORK_STATE state) override {
        const std::lock_guard lock(mutex);
        complete += std::exchange(pending, "") + (state == NETWORK_REACHABLE ? "reachable;" : "unreachable;");
    }

    std::string Take(std::chrono::milliseconds limit = 20s) {
        std::string taken;
        (void)WaitUntil(
            [&] {
                const std::lock_guard lock(mutex);
                taken = std::exchange(complete, "");
                return !taken.empty();
            },
            limit);
        return taken;
    }

    std::mutex mutex;
    std::string pending;
    std::string complete;
};

TEST(NetworkMonitor, ReportsEachRealChangeOnceWithTheReachability) {
    AddTestHost();
    LinkReports reports;
    CNetworkMonitor& monitor = CNetworkMonitor::GetInstance();
    monitor.RegisterForNetworkChange(&reports);
    ASSERT_EQ(monitor.Start(), LV_SUCCESS);
    EXPECT_EQ(monitor.Start(), LV_ALREADY_RUNNING);

    Shell(
        "ip link set eth0 mtu 1400; ip address change 192.0.2.1/24 dev eth0 valid_lft 900 preferred_lft 900;"
        "ip link add v0 up type veth peer name v1; ip link set v1 up; ip address add fe80::5/64 dev v0 nodad");
    EXPECT_EQ(reports.Take(400ms), "");

    const std::pair<std::string, std::string> steps[] = {
        {"address add 10.0.0.1/8 dev eth0\naddress add 10.0.0.2/8 dev eth0", "up reachable;"},
        {"address del 10.0.0.2/8 dev eth0\naddress add 10.0.0.3/8 dev eth0", "down up reachable;"},
        {"link set eth0 down", "down reachable;"},
        {"link set lo down", "down unreachable;"},
        {"link set lo up", "up reachable;"},
    };
    for (const auto& [commands, expected] : steps) {
        Shell("echo '" + commands + "' | ip -batch -");
        EXPECT_EQ(reports.Take(), expected) << commands;
    }
    EXPECT_EQ(monitor.Stop(), LV_SUCCESS);
}

TEST(NetworkMonitor, NoticesALinkThatIsBackBeforeItLooks) {
    AddTestHost();
    LinkReports reports;
    CNetworkMonitor& monitor = CNetworkMonitor::GetInstance();
    monitor.RegisterForNetworkChange(&reports);
    ASSERT_EQ(monitor.Start(), LV_SUCCESS);
    Shell("printf 'link set eth0 down\\nlink set eth0 up\\n' | ip -netns testhost -batch -");
    EXPECT_THAT(reports.Take(), testing::StartsWith("down "));
    monitor.Stop();
}

} // namespace
