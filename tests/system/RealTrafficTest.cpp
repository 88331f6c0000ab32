#include <arpa/nameser.h>
#include <linux/fuse.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <thread>

#include "Agent/Exporter/Backlog.h"
#include "Platform/FlowCollector/FlowFeed.h"
#include "Platform/Runtime/Sha256HashManager.h"
#include "support/ConnectionStorm.h"
#include "support/Dns.h"
#include "support/DtlsCollector.h"
#include "support/Flooder.h"
#include "support/FlowCounter.h"
#include "support/StallingMount.h"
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

    static Collector::Predicate to(uint64_t port) {
        return [port](const IpfixRecord& record) {
            return record.IsFlow() && record.Number("destinationTransportPort") == port;
        };
    }

    // The first records of a process may go before its program is hashed, all after it have the hash. Makes
    // connections from port `after` up until one has it, and returns its port.
    uint16_t connectUntilHashed(uint16_t after, const std::string& hash) {
        EXPECT_TRUE(WaitUntil([&] {
            Exchange(SOCK_STREAM, kTestHostIPv4, ++after, 1, 1);
            const std::optional<IpfixRecord> record = m_collector.WaitForRecord(to(after));
            return record && (*record)["processHash"] == hash;
        }));
        return after;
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

    void expectFloodHidesNothing(bool socketOlderThanDaemon);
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

// The resolver takes the first answer to its query, whatever it says, and so does the daemon: a second one, which
// anyone on the path can send, names nothing. A truncated answer names nothing either, since the resolver asks again
// over TCP instead of using it.
TEST_F(RealTraffic, OnlyTheFirstAnswerToAQueryNamesTheHost) {
    startService(true);
    const struct {
        uint16_t port;
        std::vector<DnsRecord> first;
        const char* host;
        bool truncated = false;
    } cases[] = {
        {80, {}, "Unknown"},
        {81, {{"bank.example", "192.0.2.3"}}, "Unknown"},
        {82, {{"bank.example", kTestHostIPv4}}, "Unknown", true},
        {83, {{"bank.example", kTestHostIPv4}}, "bank.example"},
    };
    uint16_t id = 7;
    for (const auto& answered : cases) {
        const auto [resolver, server] = ConnectedPair(SOCK_DGRAM, "127.0.0.1", 53);
        Bytes question = DnsRequest(++id, "bank.example");
        ASSERT_EQ(write(resolver.Get(), question.data(), question.size()), ssize_t(question.size()));
        ASSERT_EQ(read(server.Get(), question.data(), question.size()), ssize_t(question.size()));
        Bytes first = DnsResponse(id, "bank.example", answered.first);
        first[3] |= answered.first.empty() ? ns_r_nxdomain : ns_r_noerror;
        first[2] |= answered.truncated ? 0x02 : 0; // TC
        const Bytes forged = DnsResponse(id, "bank.example", {{"bank.example", kTestHostIPv4}});
        for (const Bytes& answer : {first, forged}) {
            ASSERT_EQ(write(server.Get(), answer.data(), answer.size()), ssize_t(answer.size()));
        }
        Exchange(SOCK_STREAM, kTestHostIPv4, answered.port, 1, 1);
        EXPECT_EQ(waitForFlowTo(answered.port)["destinationHost"], answered.host) << answered.port;
    }
}

// As a daemon may: the soft limit is often too low for the collector and the cache, and the hard one seldom.
TEST_F(RealTraffic, ASoftLimitOfOpenFilesIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    const std::string hard = std::to_string(std::min<rlim_t>(own.rlim_max, 4096));
    start(true, policyWithAllFields(), Daemon::SERVICE, {"prlimit", "--nofile=64:" + hard});
    EXPECT_THAT(ReadFile("/proc/" + std::to_string(m_daemon->Pid()) + "/limits"),
                testing::ContainsRegex("Max open files +" + hard + " +" + hard + " "));
    Exchange(SOCK_STREAM, kTestHostIPv4, 80, 1, 1);
    EXPECT_EQ(waitForFlowTo(80)["bytesOut"], "1");
    send({1});
    EXPECT_EQ(waitForFlow(1)["processName"], "sleep");
    EXPECT_FALSE(log().Has("Too many open files"));
}

TEST_F(RealTraffic, ShortLivedProgramsAreAllNamedAndNearlyAllLookedUp) {
    constexpr size_t kRuns = 200;
    startService(true);
    CurlRuns(kRuns);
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

// Four senders make 32,000 connections a second for 15 s, a rate that the daemon's threads have time for, for far
// longer than the collector's backlog could hold what it would not send at once: every one is reported, and nothing is
// lost or dropped on the way, by the collector, the listener or the flow queue. A daemon under the address sanitizer
// is several times slower, and is asked for 25,000 a second for 20 s, still more than a backlog could hold beyond
// 22,000 a second; under the thread sanitizer, which slows it further, for 15,000, which its threads have time for
// while the other tests run, so that it looks for races on the road of a long storm.
TEST_F(RealTraffic, AStormOfConnectionsIsReportedWhole) {
#if defined(__SANITIZE_THREAD__)
    constexpr uint32_t kPerSecond = 15000;
    constexpr uint64_t kConnections = 20 * kPerSecond;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr uint32_t kPerSecond = 25000;
    constexpr uint64_t kConnections = 20 * kPerSecond;
#else
    constexpr uint32_t kPerSecond = 32000;
    constexpr uint64_t kConnections = 15 * kPerSecond;
#endif
    const FlowCounter counter;
    start(true, Element("Port", std::to_string(counter.Port())), Daemon::SERVICE);
    const double rate = MakeConnections(kConnections, kPerSecond);
    EXPECT_EQ(counter.Settle(kConnections), kConnections)
        << "made at " << rate << " a second; " << counter.Unseen() << " message(s) sent but not seen here";
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_FALSE(log().Has(" lost ")) << "made at " << rate << " a second";
    EXPECT_FALSE(log().Has("Dropped ")) << "made at " << rate << " a second";
}

// Made as fast as eight processes can, connections come faster than the daemon's threads can report them, unless the
// machine is too busy to make them that fast. What it cannot report is told soon after the storm, in one line that
// holds the whole count.
TEST_F(RealTraffic, LossesOfAStormAreToldWholeSoonAfterItEnds) {
    constexpr uint64_t kAtLeast = 400'000;
    constexpr std::string_view kLost = "The flow collector lost ";
    const FlowCounter counter;
    start(true, Element("Port", std::to_string(counter.Port())), Daemon::SERVICE);
    ConnectionStorm storm(0, 60s, 8);
    ASSERT_TRUE(WaitUntil([&] { return storm.Connections() > kAtLeast; }, 60s)) << storm.Connections();
    storm.Stop();
    const uint64_t connections = storm.Connections();
    const auto end = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return log().Has(kLost) || counter.Count() == connections; }));
    if (!log().Has(kLost)) {
        GTEST_SKIP() << "The senders were too slow to outrun the daemon";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - end, 10s);
    EXPECT_EQ(log().Sum(kLost) + counter.Settle(connections), connections)
        << counter.Unseen() << " message(s) sent but not seen here";
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_EQ(log().Count(" lost "), 1U);
}

// Another user who makes connections faster than the collector can report them fills its backlog with their own
// reports only: root's made meanwhile are all reported, and the refusals are told with the user's id, in few lines.
TEST_F(RealTraffic, AnotherUsersConnectionStormLeavesRootsReportsRoom) {
    constexpr size_t kConnections = 100;
    constexpr uint64_t kStormBeforeRoot = 150'000; // Several times the backlog, at any rate the collector reports.
    constexpr std::string_view kRefused = " report(s) of users who had their share of ";
    startService(true);
    ConnectionStorm storm(kNobody, 60s, 8);
    ASSERT_TRUE(WaitUntil([&] { return storm.Connections() > kStormBeforeRoot; }, 60s)) << storm.Connections();
    ConnectionBurst(80, kConnections);
    storm.Stop();
    if (!WaitUntil([&] { return log().Has(kRefused) || log().Has(" lost "); }, 15s)) {
        GTEST_SKIP() << "The storm was too slow to outrun the collector";
    }
    EXPECT_TRUE(m_collector.WaitForRecords(
        [](const IpfixRecord& record) { return record.IsFlow() && record.Number("destinationTransportPort") == 80; },
        kConnections, 30s));
    EXPECT_TRUE(log().Has("by user id: 65534 ("));
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_LE(log().Count(kRefused), 2U); // Once the storm has settled, and the rest at the stop.
}

// While another user makes connections as fast as eight processes can, for longer than any backlog could hold them,
// root's connections take their turns: each is reported, with its user, path and hash, within 2 s of its end, and the
// storm loses only its own reports. How long a report waits depends on how fast the machine is; how many of the
// storm's went out between a connection's end and its record does not: in turns, only those that were already on
// their way after the backlog, far fewer than the user's share of the backlog.
TEST_F(RealTraffic, AnotherUsersConnectionStormHoldsUpNoneOfRootsReports) {
    constexpr uint16_t kFirstPort = 2000;
    constexpr uint16_t kConnections = 100;
    constexpr uint64_t kStormBeforeRoot = 50'000;
    startService(true);
    const std::string self = std::filesystem::canonical("/proc/self/exe");
    const std::string hash = Shell("sha256sum " + self).substr(0, 64);
    connectUntilHashed(1000, hash);

    // The storm's records are too many to keep: only when each arrived is.
    std::vector<std::chrono::system_clock::time_point> stormArrivals;
    m_collector.KeepOnly([&](const IpfixRecord& record) {
        if (record.IsFlow() && record["processUser"].ends_with("\\nobody")) {
            stormArrivals.push_back(record.arrival);
            return false;
        }
        return true;
    });
    ConnectionStorm storm(kNobody, 10s, 8);
    ASSERT_TRUE(WaitUntil([&] { return storm.Connections() > kStormBeforeRoot; }, 60s)) << storm.Connections();
    const auto stormStart = std::chrono::steady_clock::now();
    const uint64_t stormBefore = storm.Connections();
    std::vector<std::chrono::system_clock::time_point> ends;
    for (uint16_t port = kFirstPort; port < kFirstPort + kConnections; ++port) {
        Exchange(SOCK_STREAM, kTestHostIPv4, port, 1, 1);
        ends.push_back(std::chrono::system_clock::now());
        std::this_thread::sleep_for(40ms);
    }
    const std::chrono::duration<double> stormTime = std::chrono::steady_clock::now() - stormStart;
    const double stormRate = (storm.Connections() - stormBefore) / stormTime.count();
    storm.Stop();
    const auto root = [](const IpfixRecord& record) {
        return record.IsFlow() && record.Number("destinationTransportPort") >= kFirstPort &&
               record.Number("destinationTransportPort") < kFirstPort + kConnections;
    };
    ASSERT_TRUE(m_collector.WaitForRecords(root, kConnections, 60s)) << m_collector.Records(root).size();
    // Those of the storm that are still on their way come later than all of root's.
    std::sort(stormArrivals.begin(), stormArrivals.end());
    std::chrono::milliseconds longest{};
    size_t mostAhead = 0;
    for (const IpfixRecord& record : m_collector.Records(root)) {
        EXPECT_THAT(record["processUser"], testing::EndsWith("\\root"));
        EXPECT_EQ(record["processPath"], self);
        EXPECT_EQ(record["processHash"], hash);
        const auto end = ends.at(record.Number("destinationTransportPort") - kFirstPort);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(record.arrival - end));
        mostAhead =
            std::max<size_t>(mostAhead, std::lower_bound(stormArrivals.begin(), stormArrivals.end(), record.arrival) -
                                            std::upper_bound(stormArrivals.begin(), stormArrivals.end(), end));
    }
    const std::string storming = "while the storm made " + std::to_string(stormRate) + " connections a second";
    EXPECT_LT(longest, 2s) << storming;
    EXPECT_LT(mostAhead, BacklogShares(FlowFeed::kCapacity).OfAUser()) << storming;
    // The storm lost only its own reports: none in the kernel's ring, nor at a full backlog or flow queue.
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_FALSE(log().Has(" lost "));
    EXPECT_FALSE(log().Has("Dropped "));
    std::cout << "longest wait " << longest.count() << " ms, " << mostAhead << " of the storm's reports ahead, "
              << storming << "\n";
}

// Any user may send to the daemon's port. Another user's flood must neither pause the collector nor crowd out a feed of
// root's, and what was refused is counted in full, in few lines. The flooder's socket may be older than the daemon.
void RealTraffic::expectFloodHidesNothing(bool socketOlderThanDaemon) {
    constexpr size_t kConnections = 100;
    constexpr uint16_t kFirstFedPort = 40000;
    constexpr size_t kFed = 1000;
    const APP_FLOW forged = flow(1);
    const auto flooder = [&](Flooder::Begin begin) {
        return std::make_unique<Flooder>(kNobody, ByteView(reinterpret_cast<const uint8_t*>(&forged), sizeof forged),
                                         500'000'000, 90s, begin);
    };
    std::unique_ptr<Flooder> flood = socketOlderThanDaemon ? flooder(Flooder::kOnStart) : nullptr;
    startService(true);
    if (flood) {
        flood->Start();
    } else {
        flood = flooder(Flooder::kAtOnce);
    }
    ASSERT_TRUE(WaitUntil([&] { return flood->Attempts() > 100'000; }));

    ConnectionBurst(80, kConnections);
    send(range(kFirstFedPort, kFed));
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
    ASSERT_TRUE(flood->Running()) << "The flood ended before the check did";
    flood->Stop();
    EXPECT_EQ(values(80, "bytesOut"), range(1, kConnections));
    EXPECT_EQ(values(443, "sourceTransportPort"), range(kFirstFedPort, kFed));

    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_GT(flood->Refused(), 100'000U);
    EXPECT_EQ(log().Sum("Refused "), flood->Refused());
    EXPECT_LE(log().Count(" datagram(s) that other users sent"), 2U); // At once, and the rest at the stop.
    EXPECT_FALSE(log().Has("Lost "));
}

// A program of another user that is slow to hash, since it is huge, or touched every second so that it must be hashed
// again, holds up neither root's records nor their facts. One is larger than any file that is hashed, the other just
// as large.
TEST_F(RealTraffic, AnotherUsersHugeProgramsHoldUpNoRecordNorItsFacts) {
    constexpr size_t kConnections = 50;
    startService(true);
    const std::string folder = ScratchPath("nobody");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    std::vector<std::unique_ptr<ChildProcess>> programs;
    for (const auto& [name, size] : {std::pair("huge", std::string("32G")),
                                     std::pair("large", std::to_string(CSha256HashManagerImpl::kMaxHashedSize))}) {
        const std::string path = folder + "/" + name;
        ASSERT_EQ(ChildProcess({"sh", "-c", "cp /bin/bash $0 && truncate -s $1 $0", path, size}, kNobody).Wait(), 0);
        programs.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{
                path, "-c", "while :; do echo >/dev/udp/192.0.2.2/9; echo sent; touch \"$0\"; sleep 1; done", path},
            kNobody));
        ASSERT_TRUE(programs.back()->Output().WaitFor("sent"));
    }

    const std::string self = std::filesystem::canonical("/proc/self/exe");
    const std::string hash = Shell("sha256sum " + self).substr(0, 64);
    const uint16_t first = connectUntilHashed(1000, hash);
    for (uint16_t port = first + 1; port <= first + kConnections; ++port) {
        Exchange(SOCK_STREAM, kTestHostIPv4, port, 1, 1);
        const std::optional<IpfixRecord> record = m_collector.WaitForRecord(to(port), 2s);
        ASSERT_TRUE(record) << "connection " << port - first;
        EXPECT_THAT((*record)["processUser"], testing::EndsWith("\\root"));
        EXPECT_EQ((*record)["processPath"], self);
        EXPECT_EQ((*record)["processHash"], hash);
        std::this_thread::sleep_for(100ms); // So that the programs are touched meanwhile.
    }
    const auto huge = m_collector.WaitForRecord(
        [&](const IpfixRecord& record) { return record.IsFlow() && record["processPath"] == folder + "/huge"; });
    ASSERT_TRUE(huge);
    EXPECT_EQ((*huge)["processHash"], std::string(64, '0'));
    EXPECT_THAT((*huge)["processUser"], testing::EndsWith("\\nobody"));
    EXPECT_EQ(log().Count(folder + "/huge is not hashed"), 1U);
    // Read twice, at most, in the minute.
    EXPECT_EQ(log().Count("Some files of user 65534 are not hashed this minute"), 1U);
}

// A user whose FUSE file system (mounted with allow_other, which `user_allow_other` lets any user do) keeps everybody
// else waiting, for reads or for stats, runs two programs from it, of either size of hashing, which connect all the
// time, from the program and from short-lived copies of it: root's records, each of a fresh program that must be
// hashed, arrive at once with all their facts, and the user's own with the kernel's user and name and the path, also
// those of a process whose reads of its own memory wait for the file system. A file that answers at last is hashed
// then. The daemon stops in order while a request still waits; the kernel ends it
// once a read is given up, but a stat only once it is answered.
TEST_F(RealTraffic, AnotherUsersStallingFileSystemHoldsUpNoRecordNorItsFacts) {
    constexpr size_t kConnections = 50;
    const std::string bash = ReadFile("/bin/bash");
    const std::string hash = Shell("sha256sum /bin/bash").substr(0, 64);
    std::string large = bash;
    large.resize(3 << 20);
    const struct {
        const char* name;
        std::vector<uint32_t> stalled;
        std::chrono::seconds stall;
    } cases[] = {
        {"stats", {FUSE_GETATTR, FUSE_LOOKUP}, 600s},
        {"reads", {FUSE_READ}, 600s},
        {"answers", {FUSE_READ}, 5s},
    };
    uint16_t port = 1000;
    for (const auto& stalling : cases) {
        SCOPED_TRACE(stalling.name);
        startService(true);
        Exchange(SOCK_STREAM, kTestHostIPv4, ++port, 1, 1); // Once this is reported, the daemon observes.
        ASSERT_TRUE(m_collector.WaitForRecord([&](const IpfixRecord& record) {
            return record.IsFlow() && record.Number("destinationTransportPort") == port;
        }));
        const std::string folder = ScratchPath(stalling.name);
        std::filesystem::create_directory(folder);
        std::optional<StallingMount> mount(
            std::in_place, folder,
            std::vector<StallingMount::File>{
                {"small", bash}, {"large", large}, {"trap", std::string(1 << 20, 't'), true}},
            stalling.stalled, stalling.stall, kNobody);
        std::vector<std::unique_ptr<ChildProcess>> programs;
        for (const char* name : {"small", "large"}) {
            programs.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{
                    folder + "/" + name, "-c",
                    "while :; do echo >/dev/udp/192.0.2.2/9; (echo >/dev/udp/192.0.2.2/9); echo sent; sleep 0.2; done"},
                kNobody));
            ASSERT_TRUE(programs.back()->Output().WaitFor("sent"));
        }
        // A process whose own read of its memory waits for a page of the file system, and which then asks to change
        // its memory map, so that its map stays locked if that read holds it: the daemon reads its arguments all the
        // same.
        ChildProcess locked({"perl", "-e", R"(
            use threads; use Socket; require 'syscall.ph'; $| = 1;
            open(my $file, '<', $ARGV[0]) or die;
            my $address = syscall(&SYS_mmap, 0, 1 << 20, 1, 2, fileno($file), 0);
            threads->create(sub {
                open(my $memory, '<', '/proc/self/mem') or die; seek($memory, $address, 0); sysread($memory, my $x, 4096);
            })->detach;
            select(undef, undef, undef, 0.2);
            syscall(&SYS_mmap, 0, 4096, 3, 0x22, -1, 0);
            while (1) {
                socket(my $out, PF_INET, SOCK_DGRAM, 0); send($out, 'x', 0, pack_sockaddr_in(9, inet_aton('192.0.2.2')));
                print "sent\n"; select(undef, undef, undef, 0.2);
            })",
                             folder + "/trap"},
                            kNobody);
        ASSERT_TRUE(locked.Output().WaitFor("sent"));
        ASSERT_THAT(Shell("cat /proc/" + std::to_string(locked.Pid()) + "/task/*/stat"), testing::HasSubstr(") D "));
        // From here on the file keeps its thread, and the user's later programs wait behind it.
        ASSERT_TRUE(log().WaitFor(folder + "/small has not answered for 1 s"));

        const auto connectFrom = [&](const std::string& program) {
            const UniqueFd server = ServerSocket(SOCK_STREAM, kTestHostIPv4, ++port);
            const ChildProcess client(
                {program, "-c", "exec 3<>/dev/tcp/192.0.2.2/$0 && exec 3>&- && read", std::to_string(port)});
            return m_collector.WaitForRecord(
                [&](const IpfixRecord& flow) {
                    return flow.IsFlow() && flow.Number("destinationTransportPort") == port;
                },
                2s);
        };
        for (size_t connection = 1; connection <= kConnections; ++connection) {
            const std::string program = ScratchPath(std::string("root-") + stalling.name + std::to_string(connection));
            std::filesystem::copy_file("/bin/bash", program);
            std::optional<IpfixRecord> record = connectFrom(program);
            ASSERT_TRUE(record) << "connection " << connection;
            EXPECT_THAT((*record)["processUser"], testing::EndsWith("\\root"));
            EXPECT_EQ((*record)["processPath"], program);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            // A sanitized daemon on a busy machine may need longer than a batch waits to hash a fresh program; the
            // hash, which nothing of the stalled file system holds up, then comes with the program's next process.
            if ((*record)["processHash"] == std::string(64, '0')) {
                record = connectFrom(program);
                ASSERT_TRUE(record) << "connection " << connection << ", again";
            }
#endif
            EXPECT_EQ((*record)["processHash"], hash) << "connection " << connection;
        }
        for (const char* name : {"small", "large"}) {
            const auto own = m_collector.WaitForRecord([&](const IpfixRecord& record) {
                return record.IsFlow() && record["processPath"] == folder + "/" + name;
            });
            ASSERT_TRUE(own) << name;
            EXPECT_THAT((*own)["processUser"], testing::EndsWith("\\nobody"));
            EXPECT_EQ((*own)["processName"], name);
        }
        EXPECT_TRUE(m_collector.WaitForRecord([&](const IpfixRecord& record) {
            return record.IsFlow() && record["processName"] == "perl" &&
                   record["processArgs"].ends_with(folder + "/trap");
        }));
        if (stalling.stall < 600s) {
            EXPECT_TRUE(m_collector.WaitForRecord([&](const IpfixRecord& record) {
                return record.IsFlow() && record["processPath"] == folder + "/small" && record["processHash"] == hash;
            }));
        }
        EXPECT_EQ(log().Count(folder + "/small has not answered for 1 s: other files of user 65534 wait for it"), 1U);
        EXPECT_FALSE(log().Has(folder + "/large has not answered")) << "It waits behind, and takes no thread";

        m_daemon->Signal(SIGTERM);
        EXPECT_TRUE(log().WaitFor("PYX service shutdown. Exiting now"));
#ifndef __SANITIZE_ADDRESS__ // Whose leak check at the exit stops every thread, and waits for those the kernel holds.
        if (stalling.stalled[0] == FUSE_READ) {
            EXPECT_EQ(m_daemon->Wait(5s), 0);
        }
#endif
        mount.reset();
        EXPECT_EQ(m_daemon->Wait(5s), 0);
        m_daemon.reset();
    }
}

// Whoever checks a reported path later must be able to tell that it no longer leads to the program that ran, in a
// record that went out at once and in one that went through the cache. The program connects twice, since the first
// record of a process may go before the program is hashed.
TEST_F(RealTraffic, AProgramDeletedOrReplacedWhileItRunsIsReportedSo) {
    startService(true);
    const std::string hash = Shell("sha256sum /bin/bash").substr(0, 64);
    uint16_t port = 90;
    for (const bool replaced : {false, true}) {
        setTrusted(replaced);
        const std::string path = ScratchPath(replaced ? "replaced" : "deleted");
        ASSERT_EQ(ChildProcess({"cp", "/bin/bash", path}, kNobody).Wait(), 0);
        const uint16_t first = ++port;
        const uint16_t second = ++port;
        const UniqueFd servers[] = {ServerSocket(SOCK_STREAM, kTestHostIPv4, first),
                                    ServerSocket(SOCK_STREAM, kTestHostIPv4, second)};
        ChildProcess program({path, "-c",
                              "for step in changed again; do until [ -e \"$0.$step\" ]; do sleep 0.01; done; "
                              "exec 3<>/dev/tcp/192.0.2.2/$1 3>&-; shift; done; sleep 600; :",
                              path, std::to_string(first), std::to_string(second)},
                             kNobody);
        if (replaced) {
            ReplaceFile(path, "echo another program");
        } else {
            std::filesystem::remove(path);
        }
        WriteFile(path + ".changed", "");
        if (replaced) {
            waitForFlowTo(first);
        } else {
            ASSERT_TRUE(WaitUntil([] { return CachedRows() >= 1; }));
        }
        WriteFile(path + ".again", "");
        if (!replaced) {
            ASSERT_TRUE(WaitUntil([] { return CachedRows() >= 2; }));
            setTrusted(true);
        }
        EXPECT_EQ(waitForFlowTo(first)["processPath"], path + " (deleted)");
        const IpfixRecord record = waitForFlowTo(second);
        EXPECT_EQ(record["processPath"], path + " (deleted)");
        EXPECT_EQ(record["processHash"], hash);
        EXPECT_THAT(record["processUser"], testing::EndsWith("\\nobody"));
    }
}

// A collector that is away for long enough turns collection off, once the exporter's backlog and the flow queue are
// full; the exporter's first export turns it on again, with no change of the network, profile or trust.
TEST_F(RealTraffic, CollectionThatAFullBacklogTurnedOffIsOnAgainOnceTheExporterExports) {
    constexpr size_t kFed = Backlog::kMostRecords + 100 + 1;
    DtlsCollector collector;
    collector.Stop(DtlsCollector::Farewell::None);
    start(true, policyWithAllFields() + Element("Port", std::to_string(collector.Port())) + Element("Secure", "true"),
          Daemon::SERVICE);
    for (uint64_t first = 1; first <= kFed; first += 1000) {
        send(range(first, std::min<size_t>(1000, kFed + 1 - first)));
        waitForIntake();
    }
    ASSERT_TRUE(log().WaitFor("Exporter not running. Turning off flow collection."));

    const size_t starts = log().Count("Success: EnableAppFlow");
    collector.Start();
    ASSERT_TRUE(log().WaitFor("Success: EnableAppFlow", starts + 1)) << "at the exporter's next attempt";
    // Until the backlog has room again, a real flow would go the way of the fed one beyond it.
    ASSERT_TRUE(collector.WaitForFlows(kFed - 1, 60s));
    for (uint16_t port = 81; port <= 85; ++port) {
        Exchange(SOCK_STREAM, kTestHostIPv4, port, port, 1);
        EXPECT_TRUE(collector.WaitForRecord(
            [&](const IpfixRecord& record) {
                return record.IsFlow() && record.Number("destinationTransportPort") == port;
            },
            60s))
            << port;
    }
    EXPECT_EQ(collector.Flows().size(), kFed - 1 + 5);
    EXPECT_EQ(log().Count("The exporter exports again. Turning on flow collection."), 1U);
}

// Another network namespace has a 127.0.0.1 of its own, where any user may feed a program of its root: the guard of the
// daemon's port leaves it alone.
TEST_F(RealTraffic, AnotherNetworkNamespacesFeedPortIsLeftAlone) {
    startService(true);
    ChildProcess other({"ip", "netns", "exec", "testhost", "perl", "-MSocket", "-e", R"(
        my $port = pack_sockaddr_in(2056, inet_aton('127.0.0.1'));
        socket(my $in, PF_INET, SOCK_DGRAM, 0) or die;
        bind($in, $port) or die "bind: $!";
        $) = "65534 65534"; $> = 65534;
        socket(my $out, PF_INET, SOCK_DGRAM, 0) or die;
        send($out, 'x' x 8, 0, $port) or die "send: $!";
        recv($in, my $got, 100, 0); print "received ", length($got), "\n";)"});
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_TRUE(other.Output().Has("received 8"));
}

TEST_F(RealTraffic, AnotherUsersFloodHidesNeitherRealFlowsNorARootFeed) {
    expectFloodHidesNothing(false);
}

TEST_F(RealTraffic, AnotherUsersFloodFromASocketOlderThanTheDaemonHidesNothing) {
    expectFloodHidesNothing(true);
}

// One user's UDP flows must leave room in the kernel's table for everyone else's. Another user keeps more flows of one
// socket alive than the table holds, one byte on each every 0.4 s; all of root's DNS exchanges are reported all the
// same, and the log says whose flows were refused, and why.
TEST_F(RealTraffic, AUsersManyUdpFlowsLeaveRoomForRootsOwn) {
    constexpr size_t kCrowd = 17000;
    constexpr uint16_t kExchanges = 50;
    startService(true);
    const std::string keepsAlive =
        "$| = 1; socket(my $udp, PF_INET, SOCK_DGRAM, 0) or die;"
        "my @peers = map { pack_sockaddr_in(20000 + $_, inet_aton('" +
        std::string(kTestHostIPv4) + "')) } 1.." + std::to_string(kCrowd) +
        ";for (;;) { send($udp, 'x', 0, $_) for @peers; print \"round\\n\"; select(undef, undef, undef, 0.4) }";
    ChildProcess crowd({"perl", "-MSocket", "-e", keepsAlive}, kNobody);
    ASSERT_TRUE(crowd.Output().WaitFor("round", 3));

    for (uint16_t id = 1; id <= kExchanges; ++id) {
        DnsExchange(SOCK_DGRAM, kTestHostIPv4, DnsRequest(id, "root.example"), DnsResponse(id, "root.example", {}));
    }
    const auto dns = [](const IpfixRecord& record) {
        return record.IsFlow() && record.Number("destinationTransportPort") == 53;
    };
    EXPECT_TRUE(m_collector.WaitForRecords(dns, kExchanges, 30s)) << m_collector.Records(dns).size();
    crowd.Signal(SIGKILL);
    crowd.Wait();

    EXPECT_EQ(m_daemon->Stop(), 0);
    const size_t lines =
        log().Count("UDP flow(s) of users who had their share of 2048 followed at once; by user id: 65534 (");
    EXPECT_TRUE(lines == 1 || lines == 2) << lines; // Once they settle or at the stop, and once a minute before.
    EXPECT_FALSE(log().Has("they came faster than they could be reported"));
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
