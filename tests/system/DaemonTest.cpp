#include <netinet/in.h>
#include <poll.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

#include "Agent/Exporter/Backlog.h"
#include "Platform/Runtime/Status.h"
#include "kdf/api/layer4/FeedRefusals.h"
#include "support/DtlsCollector.h"
#include "support/Flooder.h"
#include "support/TlsServer.h"
#include "support/Users.h"
#include "system/SystemTest.h"

namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::MatchesRegex;
using testing::Pair;
using testing::UnorderedElementsAre;

using RunningDaemon = SystemTest;

// What the kernel has dropped of the datagrams for the daemon's port, since it was opened.
uint64_t droppedAtTheFeedPort() {
    std::istringstream table(ReadFile("/proc/net/udp"));
    for (std::string line; std::getline(table, line);) {
        if (line.find(" 0100007F:0808 ") != std::string::npos) {
            std::istringstream fields(line);
            std::string last;
            for (std::string field; fields >> field;) {
                last = field;
            }
            return std::stoull(last);
        }
    }
    throw std::runtime_error("The daemon's port is not open");
}

TEST(DaemonEntry, PrintsItsVersionOnlyForTheOptionAlone) {
    EXPECT_THAT(Shell(Daemon::Path() + " -v"), MatchesRegex("\n.* \\(version [^)]+\\)\n.* 2[0-9]{3} .*\n\n"));

    ChildProcess service({Daemon::Path(), "-v", "-console"});
    EXPECT_TRUE(service.Output().WaitFor("Success: TryLoadKDF"));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
}

TEST(DaemonEntry, EveryShutdownSignalEndsItInOrder) {
    for (const int number : {SIGINT, SIGQUIT, SIGABRT, SIGXCPU}) {
        Daemon daemon;
        daemon.Signal(number);
        EXPECT_EQ(daemon.Wait(), 0) << number;
        EXPECT_TRUE(daemon.Output().Has("PYX service shutdown. Exiting now version"));
    }
}

TEST(DaemonEntry, FailedStartUpSaysWhyAndExitsNonZero) {
    const auto expectFailure = [](const std::string& program, std::optional<uid_t> user, const std::string& reason) {
        ChildProcess daemon({program, "-console"}, user);
        EXPECT_EQ(daemon.Wait(), LV_FAILURE & 0xFF) << reason;
        EXPECT_THAT(daemon.Output().Text(), HasSubstr(reason));
    };
    const std::string copy = ScratchPath("lvpyxagent");
    std::filesystem::copy(Daemon::Path(), copy);
    expectFailure(copy, kNobody, "with error code = " + std::to_string(EACCES));
    {
        const UniqueFd squatter = ServerSocket(SOCK_DGRAM, "127.0.0.1", kFlowFeedPort);
        expectFailure(copy, {}, "socket error: " + std::to_string(EADDRINUSE));
    }
    std::filesystem::remove_all("/opt/kavex/wardline");
    expectFailure(copy, {}, "with error code = " + std::to_string(ENOENT));
}

TEST(DaemonEntry, ServiceWithoutPrivilegesWaitsAtTheGateUntilShutdown) {
    std::filesystem::copy(Daemon::Path(), ScratchPath("lvpyxagent"));
    ChildProcess daemon({ScratchPath("lvpyxagent")}, kNobody);
    ASSERT_TRUE(daemon.Output().WaitFor("(error code 40). User approval required."));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_FALSE(daemon.Output().Has("PYX service just started"));
}

// Under a hard limit of open files too low for the daemon, the service says so and tries again every two minutes,
// without exiting, as when the collector cannot load; the console exits.
TEST(DaemonEntry, TooFewOpenFilesAreToldAndTheServiceWaitsForThem) {
    const std::string told = "needs 256 open files: Too many open files (the limit of open files is 64)";
    ChildProcess service({"prlimit", "--nofile=64:64", Daemon::Path()});
    ASSERT_TRUE(service.Output().WaitFor(told));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_TRUE(service.Output().Has("Shutdown signal received."));
    EXPECT_FALSE(service.Output().Has("PYX service just started"));

    ChildProcess console({"prlimit", "--nofile=64:64", Daemon::Path(), "-console"});
    EXPECT_EQ(console.Wait(), EXIT_FAILURE);
    EXPECT_TRUE(console.Output().Has(told));
}

// A hangup comes from a closed terminal, or by habit from whoever wants the profile read again: it reads the profile
// again, as a change of its file does. No other signal that a process or a terminal can send ends or stops the daemon
// but those that stop it in order.
TEST_F(RunningDaemon, HangupReadsTheProfileAgainAndNoSignalLosesARecord) {
    start(true);
    const size_t loads = log().Count("New Profile loaded.");
    send(range(1, 300));
    m_daemon->Signal(SIGHUP);
    send(range(301, 300));
    const std::string sender = " from process " + std::to_string(getpid()) + " of user 0";
    EXPECT_TRUE(log().WaitFor("SIGHUP" + sender + ": the profile is read again"));
    EXPECT_TRUE(log().WaitFor("New Profile loaded.", loads + 1));
    Ports ports = arrived(600);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, range(1, 600));

    const struct {
        int number;
        std::string name;
    } told[] = {{SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},   {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
                {SIGPOLL, "SIGPOLL"}, {SIGSYS, "SIGSYS"},     {SIGPWR, "SIGPWR"},       {SIGSTKFLT, "SIGSTKFLT"},
                {SIGTSTP, "SIGTSTP"}, {SIGRTMIN, "SIGRTMIN"}, {SIGRTMAX, "SIGRTMAX"}};
    for (const auto& [number, name] : told) {
        m_daemon->Signal(number);
        EXPECT_TRUE(log().WaitFor(name + sender + " is ignored")) << name;
    }
    for (const int number : {SIGPIPE, SIGXFSZ, SIGTTIN, SIGTTOU}) {
        m_daemon->Signal(number);
    }
    send({601});
    EXPECT_EQ(waitForFlow(601)["sourceTransportPort"], "601");
}

TEST_F(RunningDaemon, DatagramArrivesAsTheRightRecord) {
    AddTestHost();
    WriteFile("/etc/resolv.conf", "search corp.example\n");
    start(true, policyWithAllFields());
    APP_FLOW outbound = flow(1);
    std::strcpy(outbound.destinationHost, "xn--bcher-kva.example");
    m_feed.Send(outbound);
    APP_FLOW inbound = MakeFlowDatagram(m_program.Pid(), kLocalIPv6, 53, kTestHostIPv6, 2);
    inbound.initiator = kInitiatorRemote;
    inbound.protocol = 17;
    m_feed.Send(inbound);

    const std::string sleep = std::filesystem::canonical("/bin/sleep");
    const IpfixRecord first = waitForFlow(1);
    const std::map<std::string, std::string> expected{
        {"protocolIdentifier", "6"},
        {"sourceIPv4Address", kLocalIPv4},
        {"destinationIPv4Address", kTestHostIPv4},
        {"destinationTransportPort", "443"},
        {"flowDirection", "1"},
        {"flowStartSeconds", "1700000000"},
        {"endMilliseconds", "1700000002750"},
        {"bytesIn", "100"},
        {"bytesOut", "200"},
        {"pid", std::to_string(m_program.Pid())},
        {"processName", "sleep"},
        {"processPath", sleep},
        {"processArgs", "600"},
        {"processHash", Shell("sha256sum " + sleep).substr(0, 64)},
        {"processUserType", "1"},
        {"parentName", "system_tests"},
        {"loggedInUser", "<none>"},
        {"dnsSuffix", "corp.example"},
        {"destinationHost", "bücher.example"},
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(first[name], value) << name;
    }
    EXPECT_THAT(first["processUser"], EndsWith("\\nobody"));
    EXPECT_THAT(waitForFlow(2).fields,
                IsSupersetOf({Pair("sourceIPv6Address", kTestHostIPv6), Pair("destinationIPv6Address", kLocalIPv6),
                              Pair("protocolIdentifier", "17"), Pair("flowDirection", "0")}));

    const IpfixRecord interface = m_collector.WaitForRecord(&IpfixRecord::IsInterface).value();
    EXPECT_EQ(interface["interfaceDeviceName"], "eth0");
    EXPECT_EQ(interface["interfaceUid"], first["interfaceUid"]);
    EXPECT_EQ(m_collector.WaitForRecord(&IpfixRecord::IsIdentity).value()["endpointUdid"], first["endpointUdid"]);
}

// UID 0 is what a flow carries when no interface holds its address.
TEST_F(RunningDaemon, InterfaceCounterWrapsPastTheUidOfNoInterface) {
    const std::string counter = kDataDirectory + "/PersistedData.dat";
    WriteFile(counter, std::string("\xff\xff", 2));
    AddTestHost();
    start(true);
    send({1});
    EXPECT_EQ(waitForFlow(1)["interfaceUid"], "1");
    EXPECT_EQ(m_collector.WaitForRecord(&IpfixRecord::IsInterface).value()["interfaceUid"], "1");
    EXPECT_EQ(ReadFile(counter), std::string("\x01\x00", 2));
}

TEST_F(RunningDaemon, DropRulesFollowTheProfileAndExplainTrackedFlows) {
    AddTestHost();
    const auto sendAll = [&] {
        m_collector.Clear();
        m_feed.Send(MakeFlowDatagram(m_daemon->Pid(), kLocalIPv4, 1));
        m_feed.Send(flow(2, kLocalIPv4, "255.255.255.255"));
        m_feed.Send(flow(3, kLocalIPv4, "192.0.2.255"));
        m_feed.Send(flow(4, kLocalIPv4, "239.1.2.3"));
        m_feed.Send(flow(5, kLocalIPv6, "ff02::fb"));
        m_feed.Send(flow(6, "169.254.1.1", kTestHostIPv4));
        m_feed.Send(flow(7, kLocalIPv6, "fe80::1"));
        m_feed.Send(flow(8, "::1", "::1"));
        m_feed.Send(flow(9, kLocalIPv4, "169.1.2.3"));
        waitForFlow(9);
    };
    start(true);
    sendAll();
    EXPECT_THAT(arrived(1), ElementsAre(9));
    EXPECT_FALSE(log().Has("Dropping flow"));

    changeProfile(Element("Broadcast", "true") + Element("Multicast", "true") + Element("Pattern", "SLEEP"));
    sendAll();
    EXPECT_THAT(arrived(5), UnorderedElementsAre(2, 3, 4, 5, 9));
    EXPECT_EQ(log().Count("because it contained - Linklocal address"), 2U);
    EXPECT_EQ(log().Count("because it contained - Loopback address"), 1U);
    EXPECT_TRUE(log().WaitFor("Sucessfully pushed flow with Id:", 5));
}

TEST_F(RunningDaemon, PolicyOfTheCurrentNetworkFiltersAndTrims) {
    const std::string ignorePort2 = Element(
        "Rule", Element("FilterType", "ignore") + Element("Equals", Element("Field", "7") + Element("Value", "2")));
    start(true, Element("Policy", Element("NetworkType", "untrusted") + Element("Type", "exclude") +
                                      Element("Fields", "12338,12346") + Element("AnonFields", "12340") +
                                      Element("FlowFilterRules", ignorePort2)));
    send({1});
    EXPECT_THAT(waitForFlow(1).fields, IsSupersetOf({Pair("processName", "sleep"), Pair("processPath", "-")}));

    setTrusted(false);
    send({2, 3});
    waitForIntake();
    setTrusted(true);
    const IpfixRecord trimmed = waitForFlow(3);
    EXPECT_THAT(trimmed.fields,
                IsSupersetOf({Pair("processUser", "-"), Pair("bytesIn", "0"), Pair("processArgs", "600")}));
    EXPECT_THAT(trimmed["processName"], MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(arrived(2), ElementsAre(1, 3));
}

TEST_F(RunningDaemon, ProfileIsDeployedReplacedBrokenDeletedAndRestoredWithoutARestart) {
    m_vpn.SetTrusted(true);
    m_daemon.emplace();
    send({1});
    waitForIntake();

    changeProfile("");
    send({2});
    EXPECT_THAT(arrived(1), ElementsAre(2));

    UdpCollector other;
    const std::string toOther = Element("Port", std::to_string(other.Port()));
    changeProfile(toOther);
    ASSERT_TRUE(other.WaitForRecord(&IpfixRecord::IsIdentity));
    send({3});
    ASSERT_TRUE(other.WaitForFlows(1));

    ReplaceFile(kProfilePath, "<PYXProfile><CollectionMode>off");
    ASSERT_TRUE(log().WaitFor("Loading profile failed"));
    send({4});
    ASSERT_TRUE(other.WaitForFlows(2));

    std::filesystem::remove(kProfilePath);
    ASSERT_TRUE(m_daemon->WaitForState("Collection mode OFF"));
    send({5});
    waitForIntake();

    m_collector.Clear();
    changeProfile("");
    ASSERT_TRUE(m_collector.WaitForRecord(&IpfixRecord::IsIdentity));
    send({6});
    EXPECT_THAT(arrived(1), ElementsAre(6));
    EXPECT_EQ(other.Flows().size(), 2U);
}

TEST_F(RunningDaemon, CollectionFollowsModeAndTrust) {
    start(true);
    uint16_t port = 0;
    for (const char* mode : {"off", "trusted", "untrusted", "all"}) {
        changeProfile(Element("CollectionMode", mode));
        for (const bool trusted : {false, true}) {
            setTrusted(trusted);
            send({++port});
            waitForIntake();
        }
    }
    EXPECT_THAT(arrived(4), UnorderedElementsAre(4, 5, 7, 8));
}

TEST_F(RunningDaemon, TrustedServerDecidesInPlaceOfTheVpnAgent) {
    AddTestHost();
    const TlsServer server(kTestHostIPv4);
    start(true, Element("TrustedServerList", TrustedServerElement(kTestHostIPv4, server.Port(), std::string(64, 'a'))));
    ASSERT_TRUE(WaitUntil([&] { return server.Connections() > 0; }));
    send({1});
    ASSERT_TRUE(WaitUntil([] { return CachedRows() >= 2; })); // With the interface.
    EXPECT_EQ(m_collector.MessageCount(), 0U);

    changeProfile(Element("TrustedServerList", server.ProfileElement()));
    EXPECT_THAT(arrived(1), ElementsAre(1));
}

TEST_F(RunningDaemon, CachedRecordsStayEncryptedOnTheWireAfterTheProfileIsDeleted) {
    DtlsCollector secure;
    start(false, Element("Port", std::to_string(secure.Port())) + Element("Secure", "true"));
    send(range(1, 3));
    waitForIntake();
    std::filesystem::remove(kProfilePath);
    ASSERT_TRUE(m_daemon->WaitForState("Collection mode OFF"));
    EXPECT_EQ(secure.Handshakes(), 0);

    setTrusted(true);
    EXPECT_TRUE(secure.WaitForFlows(3));
    EXPECT_EQ(secure.PlainDatagrams(), 0);
}

TEST_F(RunningDaemon, SilentNameServerDoesNotHoldUpTheShutdown) {
    WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30\n");
    const UniqueFd nameServer = ServerSocket(SOCK_DGRAM, "127.0.0.1", 53);
    start(true, Element("CollectorIP", "collector.example"));
    ASSERT_EQ(Waker().Wait(nameServer.Get(), POLLIN, 20s), Waker::Result::Ready);
    EXPECT_EQ(m_daemon->Stop(), 0);
}

// While the exporter waits on its collector, its backlog keeps what arrives; beyond the backlog's bound the flow queue
// fills, the listener counts what it drops, in one line soon after the burst, and collection stops until the network
// changes or the exporter exports.
TEST_F(RunningDaemon, FullBacklogWithTheExporterDownStopsCollectionUntilTheNetworkChanges) {
    constexpr size_t kKept = Backlog::kMostRecords + 100; // And the flow queue's.
    constexpr size_t kBeyond = 50;
    start(true, Element("Secure", "true")); // The collector does not answer a handshake.
    for (uint64_t first = 1; first <= kKept + kBeyond; first += 1000) {
        send(range(first, std::min<size_t>(1000, kKept + kBeyond + 1 - first)));
        waitForIntake();
    }
    ASSERT_TRUE(log().WaitFor("Exporter not running. Turning off flow collection."));
    EXPECT_TRUE(log().WaitFor("Dropped " + std::to_string(kBeyond) + " flow(s) because the flow queue was full"));
    EXPECT_THAT(m_daemon->State(), HasSubstr("Exporter State EXPORTER_STOPPED | Secure mode is ON"));

    const size_t starts = log().Count("Success: EnableAppFlow");
    AddTestHost();
    EXPECT_TRUE(log().WaitFor("Success: EnableAppFlow", starts + 1));
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_EQ(log().Count("Dropped "), 1U);
    EXPECT_FALSE(log().Has("Lost "));
    EXPECT_GE(CachedRows(), static_cast<int64_t>(kKept));
}

TEST_F(RunningDaemon, ServesOnAfterDamagedAndForeignDatagrams) {
    start(true, Element("Pattern", "a") + policyWithAllFields());
    std::mt19937 random(1);
    for (int round = 0; round < 1500; ++round) {
        APP_FLOW sound = flow(2);
        Bytes bytes(sizeof sound);
        std::memcpy(bytes.data(), &sound, sizeof sound);
        // From a few wrong bytes to nothing but noise behind the header, and now and then another size.
        for (size_t changes = 1U << random() % 13; changes > 0; --changes) {
            bytes[4 + random() % (bytes.size() - 4)] = static_cast<uint8_t>(random());
        }
        bytes[random() % 4] += round % 7 == 0 ? 1 : 0;
        bytes.resize(round % 5 == 0 ? 4 + random() % 2000 : bytes.size());
        m_feed.SendBytes(bytes);
    }

    // Another user's datagram does not even leave its socket, and is counted by the time of the stop at the latest.
    const Feed stranger(kNobody);
    try {
        stranger.Send(flow(60000, kLocalIPv4, "198.51.100.1"));
        ADD_FAILURE() << "Another user's datagram was sent";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EPERM);
    }
    m_feed.Send(flow(60001, kLocalIPv4, "198.51.100.1"));
    const auto isLate = [](const IpfixRecord& record) {
        return record.templateId == 272 && record["destinationIPv4Address"] == "198.51.100.1";
    };
    EXPECT_EQ(m_collector.WaitForRecord(isLate).value().Number("sourceTransportPort"), 60001U);
    const uint64_t ignored = ignoredDatagrams();
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_EQ(log().Count("Refused 1 datagram(s)"), 1U);

    // Every damaged one is told, in a line of its own or in a count, and in few lines.
    size_t ownLines = 0;
    for (const char* line : {"Received ", "Unknown version of the ", "Invalid total length in the ", "Unknown type of ",
                             "Unknown address family in ", "Invalid protocol in "}) {
        ownLines += log().Count(line);
    }
    EXPECT_GT(ignored, 500U);
    EXPECT_EQ(ownLines + log().Sum("Ignored "), ignored);
    EXPECT_LE(ownLines + log().Count("Ignored "), 2U * FeedRefusals::kKinds);
}

// Two floods of root's outrun the daemon for a few seconds: their flows name a process that it looks for in vain each
// time. What the kernel dropped is told once they are over, all in one line.
TEST_F(RunningDaemon, LossesOfAFloodAreToldWholeSoonAfterItEnds) {
    start(true, Element("CollectionMode", "off"));
    APP_FLOW unknown = flow(1);
    unknown.pid = 4000000;
    const ByteView datagram{reinterpret_cast<const uint8_t*>(&unknown), sizeof unknown};
    std::optional<Flooder> floods[2];
    for (auto& flood : floods) {
        flood.emplace(0, datagram, UINT64_MAX, 4s);
    }
    for (const auto& flood : floods) {
        ASSERT_TRUE(WaitUntil([&] { return !flood->Running(); }, 30s));
    }
    const auto end = std::chrono::steady_clock::now();
    const uint64_t dropped = droppedAtTheFeedPort();
    ASSERT_GT(dropped, 0U) << "The daemon kept up with the floods";
    ASSERT_TRUE(log().WaitFor("Lost "));
    EXPECT_LT(std::chrono::steady_clock::now() - end, 10s);
    EXPECT_EQ(log().Sum("Lost "), dropped);
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_EQ(log().Count("Lost "), 1U);
}

TEST_F(RunningDaemon, DamagedFlowsAreIgnoredCountedAndToldOnceAMinute) {
    start(true);
    APP_FLOW noFamily = flow(1);
    noFamily.family = 7;
    APP_FLOW wideProtocol = flow(2);
    wideProtocol.protocol = 256 + IPPROTO_TCP;
    for (int round = 0; round < 100; ++round) {
        m_feed.Send(noFamily);
        m_feed.Send(wideProtocol);
        m_feed.SendBytes(AsBytes("bad"));
    }
    send({3});
    EXPECT_THAT(arrived(1), ElementsAre(3));
    EXPECT_EQ(ignoredDatagrams(), 300U);
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_EQ(m_collector.Flows().size(), 1U);
    for (const char* line : {"Unknown address family in the flow data: 7 ", "Invalid protocol in the flow data: 262 ",
                             "Received 3 bytes (too little)",
                             "Ignored 99 more damaged datagram(s) of the flow feed: "
                             "unknown address family in the flow data",
                             "Ignored 99 more damaged datagram(s) of the flow feed: invalid protocol in the flow data",
                             "Ignored 99 more damaged datagram(s) of the flow feed: too little"}) {
        EXPECT_EQ(log().Count(line), 1U) << line;
    }
    EXPECT_EQ(log().Count("Ignored "), 3U);
}

TEST_F(RunningDaemon, StateDumpNamesEveryState) {
    start(false, Element("TemplateReportInterval", "30"));
    m_vpn.SetTunnel(STATE_CONNECTED, "10.8.0.2", "2001:db8:8::2");
    ASSERT_TRUE(m_daemon->WaitForState("Caching is OFF"));
    ASSERT_TRUE(
        m_daemon->WaitForState("Exporter State EXPORTER_EXPORTING | Secure mode is OFF | Template report interval 30"));
    const std::string dump = m_daemon->State();
    for (const char* line : {
             "PYX TND state TND_TRUSTED",
             "VPN Network State = NES_NETWORK_ACCESSIBLE | NetworkInterfaceChange State = NIFCHANGE_NONE | VPN TND "
             "State = NT_UNTRUSTED",
             "VPN Tunnel State STATE_CONNECTED | VPN ipv4 address = 10.8.0.2 | VPN ipv6 address = 2001:db8:8::2",
             "Collection mode ALL_NETWORKS",
         }) {
        EXPECT_THAT(dump, HasSubstr(line));
    }
}

TEST_F(RunningDaemon, LoggedInUserFollowsTheConsole) {
    ActivateSession(0);
    start(true);
    uint16_t port = 0;
    const auto loggedInUser = [&] {
        send({++port});
        return waitForFlow(port)["loggedInUser"];
    };
    EXPECT_THAT(loggedInUser(), EndsWith("\\root"));

    ActivateSession(kNobody);
    EXPECT_TRUE(WaitUntil([&] {
        const ChildProcess fresh({"sleep", "600"});
        m_feed.Send(MakeFlowDatagram(fresh.Pid(), kLocalIPv4, ++port));
        return waitForFlow(port)["loggedInUser"].ends_with("\\nobody");
    }));
}

TEST_F(RunningDaemon, MainLoopAndShutdownGetThroughAFlood) {
    start(true);
    const std::jthread flood([&](const std::stop_token& stop) {
        for (const APP_FLOW datagram = flow(1); !stop.stop_requested();) {
            m_feed.Send(datagram);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return m_collector.MessageCount() > 1000; }));
    changeProfile(Element("AggInterval", "1"));
    setTrusted(false);
    EXPECT_EQ(m_daemon->Stop(), 0);
}

} // namespace
