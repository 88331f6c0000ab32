/*
 * Runs the flow collector on real traffic and compares the reports that arrive at the UDP feed
 * with what was sent. Most tests fork a process, enable collection and then let the process run,
 * so the collector sees its traffic from the start. Receive sorts what has arrived into final
 * reports, interim reports and process notices, and the waiting helpers call it over and over,
 * which keeps the feed moving. Finish comes last, since it stops the collector; after that the
 * final reports are complete and can be counted.
 */
#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "Platform/FlowCollector/FlowTracker.h"
#include "Platform/FlowCollector/PyxApi.h"
#include "support/Dns.h"
#include "support/Files.h"
#include "support/Log.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/Traffic.h"
#include "support/Wait.h"

using namespace testing;
using Pause = ForkedProcess::Pause;

namespace {

// Longer than the 15 characters the kernel keeps of a task's name, so a report with this name must
// have taken it from somewhere else.
constexpr const char* kThisProgram = "Platform_FlowCollector_tests";

std::string addressText(const FLOW_SOCKADDR& address) {
    char text[INET6_ADDRSTRLEN] = "bad family";
    // Family and length have to agree: 16 is the size of a sockaddr_in and 28 that of a
    // sockaddr_in6. Anything else reads "bad family" and fails the comparison of descriptions.
    if (address.family == kFamilyIPv4 && address.length == 16) {
        inet_ntop(AF_INET, address.ipv4, text, sizeof text);
    } else if (address.family == kFamilyIPv6 && address.length == 28) {
        inet_ntop(AF_INET6, address.ipv6, text, sizeof text);
    }
    return text;
}

// The port on the side that did not begin the flow, which is the local one for an inbound flow.
// The tests choose this port and tell flows apart by it.
uint16_t serverPort(const APP_FLOW& flow) {
    return ntohs(flow.initiator == kInitiatorRemote ? flow.local.port : flow.remote.port);
}

// Such as "tcp 192.0.2.1 > 192.0.2.2 :80 out 10 in 20". The arrow points away from the initiator.
std::string describe(const APP_FLOW& flow) {
    return (flow.protocol == IPPROTO_TCP ? "tcp " : "udp ") + addressText(flow.local) +
           (flow.initiator == kInitiatorRemote ? " < " : " > ") + addressText(flow.remote) + " :" +
           std::to_string(serverPort(flow)) + " out " + std::to_string(flow.bytesOut) + " in " +
           std::to_string(flow.bytesIn);
}

std::string nameOf(const FLOW_PROCESS& process) {
    // Goes by the stored length and so does not need a terminating zero.
    return {process.name, process.nameLength};
}

uint64_t wallMicroseconds() {
    return std::chrono::system_clock::now().time_since_epoch() / 1us;
}

void setOption(const UniqueFd& socket, int level, int option, const auto& value) {
    if (setsockopt(socket.Get(), level, option, &value, sizeof value) != 0) {
        throw std::system_error(errno, std::generic_category(), "setsockopt");
    }
}

void sendTo(const UniqueFd& socket, const std::string& address, uint16_t port, size_t size) {
    const SocketAddress peer(address, port);
    sendto(socket.Get(), std::string(size, 'x').data(), size, 0, peer.Get(), peer.size);
}

// Returns once the peer has closed or reset the connection, or when data arrives. On a datagram
// socket it therefore waits for one datagram.
void awaitEnd(const UniqueFd& socket) {
    char byte = 0;
    recv(socket.Get(), &byte, 1, 0);
}

void reset(UniqueFd& socket) {
    // Lingering for zero seconds makes the close send a reset instead of an orderly end.
    setOption(socket, SOL_SOCKET, SO_LINGER, linger{1, 0});
    socket.Reset();
}

// One datagram to each of so many ports of the test host.
void scan(const UniqueFd& socket, size_t ports) {
    // The ports begin at 1001, and each makes a UDP flow of its own.
    for (size_t port = 1; port <= ports; ++port) {
        sendTo(socket, kTestHostIPv4, static_cast<uint16_t>(1000 + port), 1);
    }
}

// Plays the agent with a plain socket. The collector ignores its own process, so the traffic comes from others.
class FlowCollectorTest : public Test, public IKdfApiCB {
protected:
    FlowCollectorTest() { AddTestHost(); }

    void OnKdfDisruption() override { ++m_disruptions; }

    void Enable() { ASSERT_EQ(m_api->EnableAppFlow({}), kPyxApiSuccess); }

    void RunObserved(const std::function<void()>& traffic) {
        // The fork comes before Enable, while the collector has no threads yet. A child forked
        // from a process with several threads may make only async-signal-safe calls, which would
        // rule out most of the traffic helpers.
        ForkedProcess process([&](const Pause&) { traffic(); });
        m_pid = process.Pid();
        Enable();
        process.Run();
    }

    void Receive() {
        APP_FLOW datagram;
        // MSG_DONTWAIT ends the loop with an error as soon as nothing is queued, so this can be
        // called at any time.
        for (ssize_t size = 0; (size = recv(m_endpoint.Get(), &datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
            EXPECT_EQ(datagram.header.length, size);
            if (datagram.header.type == DATAGRAM_PID_INFO) {
                // Keeps the number of final reports that came before the first notice of a pid,
                // since emplace ignores later ones. The + 0, like the unary plus in the tests,
                // passes a copy of the field instead of a reference to it.
                m_flowsAheadOfNotice.emplace(reinterpret_cast<PYX_PID_INFO&>(datagram).pid + 0, m_final.size());
            } else {
                (datagram.statisticsMarker == kMarkerFinalReport ? m_final : m_interim).push_back(datagram);
            }
        }
    }

    [[nodiscard]] bool ReceiveUntil(const std::function<bool()>& condition) {
        return WaitUntil([&] {
            Receive();
            return condition();
        });
    }

    // Waits for so many final reports, and then stops the collector to bring out any that are too many.
    void Finish(size_t count) {
        EXPECT_TRUE(ReceiveUntil([&] { return m_final.size() >= count; })) << m_final.size();
        std::atomic<bool> stopped = false;
        // Stopping may send many more reports, so it runs on a thread of its own while this one
        // goes on emptying the feed.
        const std::jthread stopper([&] { stopped = m_api->Uninitialize() == kPyxApiSuccess; });
        EXPECT_TRUE(ReceiveUntil([&] { return stopped.load(); }));
        // Reports may have come in between the last read and the moment the flag was set, so one
        // more read is needed.
        Receive();
    }

    void ExpectFinalReports(const std::vector<std::string>& expected) {
        Finish(expected.size());
        std::vector<std::string> got;
        std::transform(m_final.begin(), m_final.end(), std::back_inserter(got), describe);
        // The order of reports is left open, but each must match exactly one expected text, so a
        // surplus or doubled flow fails too.
        EXPECT_THAT(got, UnorderedElementsAreArray(expected));
    }

    const APP_FLOW& FinalReportOn(uint16_t port) const {
        // Finds the first final report on the port. The reference is good until the next Receive,
        // which may move the vector's elements.
        const auto found = std::ranges::find(m_final, port, serverPort);
        return found != m_final.end() ? *found : throw std::runtime_error("No flow on port " + std::to_string(port));
    }

    LogCapture m_log;
    UniqueFd m_endpoint = ServerSocket(SOCK_DGRAM, "127.0.0.1", kFlowFeedPort);
    std::atomic<int> m_disruptions = 0;
    // Declared after the log and the endpoint and hence destroyed before them, so both outlive the
    // collector.
    std::unique_ptr<IPyxApi> m_api = CPyxApiClassFactory::CreateInstance();
    uint32_t m_pid = 0;
    std::vector<APP_FLOW> m_final;
    std::vector<APP_FLOW> m_interim;
    std::map<uint32_t, size_t> m_flowsAheadOfNotice; // By pid.
};

TEST_F(FlowCollectorTest, TcpBytesAreExactHoweverTheConnectionEnds) {
    RunObserved([] {
        using Ending = void (*)(UniqueFd & local, UniqueFd & remote);
        // Seven endings: either side closes first, either side resets, the local side half closes
        // before the remote one closes or resets, and the remote side half closes before the local
        // one resets. An awaitEnd between two steps makes sure that the first has reached the
        // other side.
        const Ending endings[] = {
            [](UniqueFd& local, UniqueFd& remote) { local.Reset(), awaitEnd(remote), remote.Reset(); },
            [](UniqueFd& local, UniqueFd& remote) { remote.Reset(), awaitEnd(local), local.Reset(); },
            [](UniqueFd& local, UniqueFd&) { reset(local); },
            [](UniqueFd& local, UniqueFd& remote) { reset(remote), awaitEnd(local); },
            [](UniqueFd& local, UniqueFd& remote) { shutdown(local.Get(), SHUT_WR), remote.Reset(), awaitEnd(local); },
            [](UniqueFd& local, UniqueFd& remote) { shutdown(local.Get(), SHUT_WR), awaitEnd(remote), reset(remote); },
            [](UniqueFd& local, UniqueFd& remote) { shutdown(remote.Get(), SHUT_WR), awaitEnd(local), reset(local); },
        };
        uint16_t port = 1;
        for (const Ending end : endings) {
            for (const bool inbound : {false, true}) {
                auto [connected, accepted] = ConnectedPair(SOCK_STREAM, inbound ? kLocalIPv4 : kTestHostIPv4, port++);
                // Local is the end on this machine's address, whichever side connected, so the
                // same 100 out and 7 in are expected in both directions.
                UniqueFd& local = inbound ? accepted : connected;
                UniqueFd& remote = inbound ? connected : accepted;
                Transfer(local, remote, 100);
                Transfer(remote, local, 7);
                end(local, remote);
            }
        }
    });
    std::vector<std::string> expected;
    for (int port = 1; port <= 14; ++port) {
        // The port goes up with each connection and the direction alternates, so odd ports are
        // outbound and even ones inbound.
        expected.push_back(std::string("tcp 192.0.2.1 ") + (port % 2 == 0 ? "<" : ">") +
                           " 192.0.2.2 :" + std::to_string(port) + " out 100 in 7");
    }
    ExpectFinalReports(expected);
}

TEST_F(FlowCollectorTest, AttemptsAndEmptyConnectionsCarryNoBytes) {
    // With a fixed link address for a host that does not exist, the connection request is sent and
    // stays unanswered. Without it, the attempt would fail at address resolution.
    Shell("ip neighbour add 192.0.2.9 lladdr 02:00:00:00:00:09 dev eth0");
    RunObserved([] {
        for (const char* peer : {kTestHostIPv4, "192.0.2.9"}) { // One refuses, the other never answers.
            // A blocking connect would wait a long time for the silent peer. This one returns at
            // once, and closing the socket gives up the attempt.
            const UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            const SocketAddress address(peer, 1);
            connect(client.Get(), address.Get(), address.size);
        }
        Exchange(SOCK_STREAM, kTestHostIPv4, 2, 0, 0);
        // The kernel completes the connection without an accept, so the flow has to be reported,
        // and with the right owner, although no program took it.
        const UniqueFd neverAccepts = ServerSocket(SOCK_STREAM, kLocalIPv4, 3);
        ClientSocket(SOCK_STREAM, kLocalIPv4, 3);
    });
    ExpectFinalReports({"tcp 192.0.2.1 > 192.0.2.2 :1 out 0 in 0", "tcp 192.0.2.1 > 192.0.2.9 :1 out 0 in 0",
                        "tcp 192.0.2.1 > 192.0.2.2 :2 out 0 in 0", "tcp 192.0.2.1 < 192.0.2.2 :3 out 0 in 0"});
    EXPECT_THAT(m_final, Each(Truly([&](const APP_FLOW& flow) { return flow.pid == m_pid; })));
}

TEST_F(FlowCollectorTest, UdpCountsOnlyPayloadThroughFragmentsBatchesAndExtensionHeaders) {
    RunObserved([] {
        // Datagrams of this size do not fit an ordinary MTU of 1500 bytes and travel as fragments,
        // whose headers must not be counted.
        Exchange(SOCK_DGRAM, kTestHostIPv4, 1, 5000, 60000);
        Exchange(SOCK_DGRAM, kTestHostIPv6, 2, 5000, 60000);
        for (const uint16_t port : {3, 4, 5}) {
            const UniqueFd local = ServerSocket(SOCK_DGRAM, kLocalIPv6, port);
            const UniqueFd remote = ClientSocket(SOCK_DGRAM, kLocalIPv6, port);
            for (const UniqueFd* end : {&local, &remote}) {
                // Port 5 sends extension headers with each packet. Ports 3 and 4 send batches, and
                // port 4 also lets the receiver get them joined.
                if (port == 5) {
                    const uint8_t padding[8] = {0, 0, 1, 4};
                    setOption(*end, IPPROTO_IPV6, IPV6_HOPOPTS, padding);
                    setOption(*end, IPPROTO_IPV6, IPV6_DSTOPTS, padding);
                } else {
                    // The 4500 bytes leave as four datagrams of 1000 and one of 500, in a single
                    // call. The flow must still count 4500, whether they are received one by one
                    // or together.
                    setOption(*end, IPPROTO_UDP, UDP_SEGMENT, 1000);
                    setOption(*end, IPPROTO_UDP, UDP_GRO, port == 4 ? 1 : 0);
                }
            }
            Transfer(remote, local, 4500);
            sendTo(local, kTestHostIPv6, LocalPort(remote), 3500);
        }
    });
    ExpectFinalReports(
        {"udp 192.0.2.1 > 192.0.2.2 :1 out 5000 in 60000", "udp 2001:db8::1 > 2001:db8::2 :2 out 5000 in 60000",
         "udp 2001:db8::1 < 2001:db8::2 :3 out 3500 in 4500", "udp 2001:db8::1 < 2001:db8::2 :4 out 3500 in 4500",
         "udp 2001:db8::1 < 2001:db8::2 :5 out 3500 in 4500"});
}

TEST_F(FlowCollectorTest, DualStackSocketsGiveOneFlowPerPeerInThePeersFamily) {
    RunObserved([] {
        const UniqueFd udp = ServerSocket(SOCK_DGRAM, "::");
        setOption(udp, SOL_SOCKET, SO_BROADCAST, 1);
        // The first and third datagrams go to the same peer, so they make one flow with 10 + 10 =
        // 20 bytes. Mapped addresses have to be reported as plain IPv4.
        for (const char* peer : {"::ffff:192.0.2.2", kTestHostIPv6, "::ffff:192.0.2.2", "::ffff:192.0.2.255"}) {
            sendTo(udp, peer, 1, 10);
        }
        const UniqueFd listener = ServerSocket(SOCK_STREAM, "::", 2);
        const UniqueFd client = ClientSocket(SOCK_STREAM, kLocalIPv4, 2);
        Transfer(client, Accept(listener), 5);
        const UniqueFd server = ServerSocket(SOCK_STREAM, kTestHostIPv4, 3);
        ClientSocket(SOCK_STREAM, "::ffff:192.0.2.2", 3);
    });
    ExpectFinalReports({"udp 192.0.2.1 > 192.0.2.2 :1 out 20 in 0", "udp 2001:db8::1 > 2001:db8::2 :1 out 10 in 0",
                        "udp 192.0.2.1 > 192.0.2.255 :1 out 10 in 0", "tcp 192.0.2.1 < 192.0.2.2 :2 out 0 in 5",
                        "tcp 192.0.2.1 > 192.0.2.2 :3 out 0 in 0"});
}

TEST_F(FlowCollectorTest, AProgramThatHasExitedIsNamedInFullWithItsParentAndTimes) {
    // The longest file name that Linux file systems usually allow.
    const std::string name(255, 'n');
    std::filesystem::copy_file("/bin/bash", ScratchPath(name));
    const UniqueFd servers[] = {ServerSocket(SOCK_STREAM, kTestHostIPv4, 1),
                                ServerSocket(SOCK_DGRAM, kTestHostIPv4, 2)};
    Enable();
    const uint64_t before = wallMicroseconds();
    // The sleep puts at least 100 ms between the start and the end of both flows. It runs as a
    // child that inherits the two sockets, yet the flows must stay with the shell that opened
    // them.
    ChildProcess program({ScratchPath(name), "-c",
                          "exec 3<>/dev/tcp/192.0.2.2/1 4<>/dev/udp/192.0.2.2/2; "
                          "echo >&4; sleep 0.1; echo >&3; echo >&4"});
    // The program has been reaped before any report is read, so its name and parent can no longer
    // be looked up under its pid.
    ASSERT_EQ(program.Wait(), 0);
    Finish(2);

    for (const APP_FLOW& flow : {FinalReportOn(1), FinalReportOn(2)}) {
        EXPECT_EQ(+flow.pid, program.Pid());
        EXPECT_EQ(+flow.parentPid, getpid());
        EXPECT_EQ(nameOf(flow.process), name);
        EXPECT_EQ(nameOf(flow.parent), kThisProgram);
        EXPECT_GE(+flow.startMicroseconds, before);
        EXPECT_GE(+flow.endMicroseconds, flow.startMicroseconds + 100'000);
        EXPECT_LE(+flow.endMicroseconds, wallMicroseconds());
    }
}

TEST_F(FlowCollectorTest, AThreadsFlowsBelongToItsProcess) {
    RunObserved([] { std::thread(Exchange, SOCK_STREAM, kTestHostIPv4, 1, 1, 1).join(); });
    Finish(1);
    // The thread that made the connection has an id of its own, but the report must carry the id
    // of its process.
    EXPECT_EQ(+FinalReportOn(1).pid, m_pid);
    // There is one notice for the process, and it came before any final report.
    EXPECT_THAT(m_flowsAheadOfNotice, ElementsAre(Pair(m_pid, 0)));
}

TEST_F(FlowCollectorTest, SocketsOlderThanTheCollectorKeepTheirOwner) {
    ForkedProcess server([](const Pause& pause) {
        const UniqueFd listener = ServerSocket(SOCK_STREAM, kLocalIPv4, 1);
        const UniqueFd sink = ServerSocket(SOCK_DGRAM, kLocalIPv6, 2);
        pause();
        // Neither call lets a hook see who makes it.
        accept(listener.Get(), nullptr, nullptr);
        awaitEnd(sink);
        // Leaves without running destructors, so the sockets are closed by the exit of the
        // process.
        _exit(0);
    });
    // Runs the server up to its pause, so both sockets exist before the collector is enabled.
    server.Run();
    Enable();
    const UniqueFd client = ClientSocket(SOCK_STREAM, kLocalIPv4, 1);
    send(ClientSocket(SOCK_DGRAM, kLocalIPv6, 2).Get(), "abc", 3, 0);
    // The connection and the datagram are already waiting when the server goes on, so its calls
    // find them at once.
    server.Run();

    ExpectFinalReports({"tcp 192.0.2.1 < 192.0.2.2 :1 out 0 in 0", "udp 2001:db8::1 < 2001:db8::2 :2 out 0 in 3"});
    for (const APP_FLOW& flow : m_final) {
        EXPECT_EQ(+flow.pid, server.Pid());
        EXPECT_EQ(nameOf(flow.process), kThisProgram);
    }
    EXPECT_TRUE(m_flowsAheadOfNotice.contains(server.Pid()));
}

TEST_F(FlowCollectorTest, InheritedSocketsBelongToTheProcessThatServesThem) {
    RunObserved([] {
        const UniqueFd listener = ServerSocket(SOCK_STREAM, "::", 1);
        const UniqueFd udp = ServerSocket(SOCK_DGRAM, kLocalIPv4, 2);
        const UniqueFd clients[] = {ClientSocket(SOCK_STREAM, kLocalIPv4, 1), ClientSocket(SOCK_STREAM, kLocalIPv6, 1),
                                    ClientSocket(SOCK_DGRAM, kLocalIPv4, 2)};
        // This datagram arrives before the worker exists, and still the flow has to end up with
        // the worker, which answers on the socket.
        Transfer(clients[2], udp, 1);
        ForkedProcess worker([&](const Pause&) {
            // The first connection stays open until the worker exits, while the second is closed
            // as soon as it is accepted.
            Accept(listener).Release();
            close(accept(listener.Get(), nullptr, nullptr));
            sendTo(udp, kTestHostIPv4, LocalPort(clients[2]), 1);
        });
        worker.Run();
    });
    Finish(3);
    EXPECT_EQ(m_final.size(), 3);
    for (const APP_FLOW& flow : m_final) {
        // The observed process made the sockets, and the worker is its child. A flow whose parent
        // is the observed process is therefore the worker's.
        EXPECT_EQ(+flow.parentPid, m_pid) << describe(flow);
    }
}

TEST_F(FlowCollectorTest, AFlowGetsTheNameThatTheMachineHadAskedFor) {
    RunObserved([] {
        const auto answer = [](uint16_t id, const char* name, const char* address) {
            return DnsResponse(id, name, {{name, address}});
        };
        // This is the usual address of a local stub resolver, so an answer over loopback has to
        // count as well.
        DnsExchange(SOCK_DGRAM, "127.0.0.53", DnsRequest(1, "first.example"),
                    answer(1, "first.example", kTestHostIPv4));
        // Opened while the address is known as first.example and closed only at the end of the
        // traffic. It must keep that name although the address gets another one meanwhile.
        const auto longLived = ConnectedPair(SOCK_STREAM, kTestHostIPv4, 1);

        DnsExchange(SOCK_STREAM, kTestHostIPv6, DnsRequest(2, "second.example"),
                    answer(2, "second.example", kTestHostIPv4));
        // Neither this answer nor the next two may rename the address: one has another id than its
        // request, one is about another name, and one is given by this machine, not to it. Port 2
        // therefore still gets second.example.
        DnsExchange(SOCK_DGRAM, kTestHostIPv6, DnsRequest(3, "wrong-id.example"),
                    answer(4, "wrong-id.example", kTestHostIPv4));
        DnsExchange(SOCK_DGRAM, kTestHostIPv6, DnsRequest(5, "asked.example"),
                    answer(5, "other.example", kTestHostIPv4));
        DnsExchange(SOCK_DGRAM, kLocalIPv6, DnsRequest(6, "served.example"),
                    answer(6, "served.example", kTestHostIPv4));
        Exchange(SOCK_DGRAM, kTestHostIPv4, 2, 1, 1);
        // An inbound flow gets no name, even though its peer's address has one.
        Exchange(SOCK_STREAM, kLocalIPv4, 3, 1, 1);

        // The address that counts stands behind forty other records, so the whole answer has to be
        // read to find it.
        std::vector<DnsRecord> many(40, {"long.example", "192.0.2.77"});
        many.push_back({"long.example", kTestHostIPv6});
        DnsExchange(SOCK_DGRAM, kTestHostIPv4, DnsRequest(7, "long.example"), DnsResponse(7, "long.example", many));
        Exchange(SOCK_STREAM, kTestHostIPv6, 4, 1, 1);
    });
    Finish(11);
    EXPECT_STREQ(FinalReportOn(1).destinationHost, "first.example");
    EXPECT_STREQ(FinalReportOn(2).destinationHost, "second.example");
    EXPECT_STREQ(FinalReportOn(3).destinationHost, "");
    EXPECT_STREQ(FinalReportOn(4).destinationHost, "long.example");
}

TEST_F(FlowCollectorTest, OpenFlowsAreReportedWithTheirTotalsAndSurviveRepeatedEnabling) {
    ForkedProcess process([](const Pause& pause) {
        const auto [tcp, server] = ConnectedPair(SOCK_STREAM, kTestHostIPv4, 1);
        const UniqueFd udp = ServerSocket(SOCK_DGRAM, kLocalIPv4);
        for (int round = 0; round < 2; ++round) {
            Transfer(tcp, server, 10);
            sendTo(udp, kTestHostIPv4, 2, 20);
            pause();
        }
    });
    const auto hasInterim = [&](const std::string& text) { return std::ranges::count(m_interim, text, describe) > 0; };
    ASSERT_EQ(m_api->SetFlowReportInterval(1), kPyxApiSuccess);
    Enable();
    process.Run();
    // One interim report for each of the two flows, after the first round alone.
    ASSERT_TRUE(ReceiveUntil([&] { return m_interim.size() >= 2; }));
    EXPECT_TRUE(hasInterim("tcp 192.0.2.1 > 192.0.2.2 :1 out 10 in 0"));
    EXPECT_TRUE(hasInterim("udp 192.0.2.1 > 192.0.2.2 :2 out 20 in 0"));

    // Enabling again must leave the open flows in place. If they were forgotten, the next report
    // would show 10 bytes for the TCP flow, not 20.
    Enable();
    process.Run();
    ASSERT_TRUE(ReceiveUntil([&] { return hasInterim("tcp 192.0.2.1 > 192.0.2.2 :1 out 20 in 0"); }));
    // Lets the process pass its second pause and exit, which closes its sockets.
    process.Run();
    ExpectFinalReports({"tcp 192.0.2.1 > 192.0.2.2 :1 out 20 in 0", "udp 192.0.2.1 > 192.0.2.2 :2 out 40 in 0"});
    uint64_t tcpReports = 0;
    for (const APP_FLOW& flow : m_interim) {
        EXPECT_EQ(+flow.startMicroseconds, +FinalReportOn(serverPort(flow)).startMicroseconds);
        EXPECT_EQ(nameOf(flow.process), kThisProgram);
        if (flow.protocol == IPPROTO_TCP) {
            // The first interim report of the TCP flow must cover at least one second, the second
            // at least two, and so on, since each one counts from the start of the flow.
            EXPECT_GE(flow.endMicroseconds - flow.startMicroseconds, ++tcpReports * 1'000'000);
        }
    }
}

TEST_F(FlowCollectorTest, AUdpFlowEndsWhenIdleAndAnIntervalOfZeroGivesNoInterimReport) {
    ForkedProcess process([](const Pause& pause) {
        const UniqueFd udp = ServerSocket(SOCK_DGRAM, kLocalIPv4);
        for (const size_t size : {10, 7}) {
            sendTo(udp, kTestHostIPv4, 1, size);
            pause();
        }
    });
    // Puts the collector's parts together by hand, so that no thread of its own sweeps the flows
    // and the test can choose the time of each sweep.
    Probes probes;
    HostNames hosts;
    FlowFeed feed(hosts, {});
    FlowTracker tracker(probes, hosts, feed);
    feed.Connect({});
    probes.Attach();
    const auto sweepAt = [&](BootTime time) {
        // Events have to be read first, or the sweep would not know of the datagram just sent, and
        // the reports leave only with SendBacklog.
        tracker.ReadEvents();
        const BootTime next = tracker.Sweep(time, 0s);
        feed.SendBacklog(time);
        return next;
    };

    const BootTime start = BootTimeNow();
    process.Run();
    // After 29 seconds the flow is still kept, and the next sweep is due before 40. After 60 it
    // has ended, and with no flow left there is no next time, which max() stands for.
    EXPECT_LT(sweepAt(start + 29s), start + 40s);
    Receive();
    EXPECT_THAT(m_final, IsEmpty());
    EXPECT_EQ(sweepAt(start + 60s), BootTime::max());
    // The same socket sends to the same peer again. The 7 bytes must make a new flow and not add
    // to the ended one.
    process.Run();
    sweepAt(start + 90s);

    ExpectFinalReports({"udp 192.0.2.1 > 192.0.2.2 :1 out 10 in 0", "udp 192.0.2.1 > 192.0.2.2 :1 out 7 in 0"});
    EXPECT_THAT(m_interim, IsEmpty());
}

// The child inherits a socket of the agent's, and has the lower pid, as it may once the pids have wrapped.
TEST_F(FlowCollectorTest, AChildsCopyLeavesTheAgentsSocketItsOwn) {
    UniqueFd own = ServerSocket(SOCK_DGRAM, "127.0.0.1");
    // The kernel gives the next process a pid after this one, which makes it lower than the test's
    // own.
    WriteFile("/proc/sys/kernel/ns_last_pid", "300");
    ForkedProcess process([](const Pause&) { sendTo(ServerSocket(SOCK_DGRAM, kLocalIPv4), kTestHostIPv4, 1, 10); });
    ASSERT_LT(process.Pid(), getpid());
    Enable();
    process.Run();
    // Traffic of the agent itself to a socket that the child also holds. It has to be ignored as
    // the agent's own in spite of that copy.
    sendTo(ServerSocket(SOCK_DGRAM, "127.0.0.1"), "127.0.0.1", LocalPort(own), 5);
    own.Reset(); // The last copy, which ends a flow that was followed.

    ExpectFinalReports({"udp 192.0.2.1 > 192.0.2.2 :1 out 10 in 0"});
}

TEST_F(FlowCollectorTest, OwnTrafficIsIgnoredAndLoopbackOnlySampled) {
    const auto started = std::chrono::steady_clock::now();
    RunObserved([] {
        for (int round = 0; round < 200; ++round) {
            Exchange(SOCK_STREAM, "127.0.0.1", 1, 1, 1);
            Exchange(SOCK_DGRAM, "::1", 1, 1, 1);
        }
    });
    // The division drops the fraction, and a span can touch one more clock second at its other
    // end, hence the 2. For example, 1.5 seconds can touch three.
    const size_t seconds = (std::chrono::steady_clock::now() - started) / 1s + 2;
    // From here on the traffic is the test process's own, on port 2, which no report may show.
    Exchange(SOCK_STREAM, kTestHostIPv4, 2, 1, 1);
    Exchange(SOCK_STREAM, kLocalIPv4, 2, 1, 1);
    Exchange(SOCK_DGRAM, kTestHostIPv4, 2, 1, 1);
    Finish(1);

    // The child made 400 loopback exchanges, of which at most 20 a second may be reported.
    EXPECT_LE(m_final.size(), 20 * seconds);
    EXPECT_THAT(m_final, Each(ResultOf(serverPort, Ne(2))));
    EXPECT_THAT(m_flowsAheadOfNotice, ElementsAre(Key(m_pid)));
}

// Another network's 127.0.0.1 is another host's, whose feed, if it has one, is none of ours.
TEST_F(FlowCollectorTest, OnlyRootAndTheAgentsUserReachTheFeedOfThisNetwork) {
    // Runs the command as user and group 65534 without any further groups.
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string feed = std::to_string(kFlowFeedPort);
    const struct {
        std::string user;
        std::string destination;
        bool elsewhere;
        bool sent;
    } cases[] = {
        {nobody, "127.0.0.1/" + feed, false, false},
        {nobody, "0.0.0.0/" + feed, false, false},
        {nobody, "::ffff:127.0.0.1/" + feed, false, false},
        {"", "127.0.0.1/" + feed, false, true},
        {nobody, "127.0.0.1/" + std::to_string(kFlowFeedPort + 1), false, true},
        {nobody, "127.0.0.1/" + feed, true, true},
    };
    Enable();
    for (const auto& attempt : cases) {
        // Bash opens the UDP socket and writes to it through a redirection, so a refused send
        // shows in the exit status.
        const std::string send = attempt.user + "bash -c 'echo x >/dev/udp/" + attempt.destination + "'";
        // The new network needs root to be made, so unshare stands outside the change of user. Its
        // loopback starts out down and has to be brought up first.
        ChildProcess shell(
            {"sh", "-c", attempt.elsewhere ? "unshare -n sh -c \"ip link set lo up && " + send + "\"" : send});
        EXPECT_EQ(shell.Wait() == 0, attempt.sent) << send;
    }
    m_api->Uninitialize();
    // Just the first three attempts are refused: those of the other user to this port, however the
    // local address is written.
    EXPECT_EQ(m_log.Sum("Refused "), 3U);
}

TEST_F(FlowCollectorTest, ASlowReaderLosesNothingAndHearsOfProcessesFirst) {
    ForkedProcess latecomer([](const Pause&) { ServerSocket(SOCK_STREAM, kLocalIPv4); });
    RunObserved([] { ConnectionBurst(1, 2000); });
    latecomer.Run();
    // Nothing has been read from the feed until now, so whatever its socket could not hold had to
    // wait in the collector.
    Finish(2000);

    EXPECT_EQ(m_final.size(), 2000);
    // The latecomer started after all 2000 connections, yet its notice comes with fewer than 1000
    // of them ahead. Notices thus overtake the flows that wait.
    EXPECT_THAT(m_flowsAheadOfNotice, Contains(Pair(latecomer.Pid(), Lt(1000))));
    EXPECT_FALSE(m_log.Has("lost"));
}

TEST_F(FlowCollectorTest, EveryFlowOfAFloodIsEitherReportedOrCounted) {
    constexpr size_t kFlows = 60000;
    RunObserved([] {
        // Three rounds of 20000 ports, each round from a new socket.
        for (size_t sent = 0; sent < kFlows; sent += 20000) {
            scan(ServerSocket(SOCK_DGRAM, kLocalIPv4), 20000);
        }
    });
    ASSERT_TRUE(m_log.WaitFor(" lost "));
    EXPECT_EQ(m_log.Count(" lost "), 1);
    m_api->Uninitialize();
    Receive();
    // Each flow is in one of three places: sent as a report, counted as lost, or counted as still
    // waiting at the stop. A flow that went missing or was counted twice would break the sum.
    EXPECT_EQ(m_final.size() + m_log.Sum(" lost ") + m_log.Sum("stopped with "), kFlows);
}

// The kernel counts each ordinary user's UDP flows in a table of kMaxUdpUsers counts. A count must go with the user's
// last flow, or once that many users have ever had one, every later user's flows are refused. Many more users than
// that come and go here, some hundreds at once. Then processes of one more user make and end flows at once, over and
// over, and then race for more flows than its share, which they keep until all have sent: the user gets all of its
// share and not one flow more.
TEST_F(FlowCollectorTest, EveryUserGetsAShareOfTheUdpTableHoweverManyUsersHadOneBefore) {
    constexpr uid_t kFirstUser = 100000;
    constexpr size_t kUsersAtOnce = 512;
    constexpr size_t kUsers = kMaxUdpUsers + 2 * kUsersAtOnce;
    constexpr size_t kRacers = 4;
    // Four racers with a third of the share each ask for four thirds of it together, while none of
    // them alone goes over it.
    constexpr size_t kFlowsOfARacer = kUdpFlowsOfAUser / 3;
    const SocketAddress peer(kTestHostIPv4, 0);
    // Each child waits to read the end of `start` before it sends, and of `end` before it exits, when they are given.
    int start[2] = {-1, -1};
    int sent[2] = {-1, -1};
    int end[2] = {-1, -1};
    // Nothing is written to these pipes. A read ends when the last write end is closed, so one
    // close by the parent releases all children at once, and a pipe of -1 does not wait at all.
    const auto waitForEnd = [](int pipe) {
        char byte = 0;
        while (pipe >= 0 && read(pipe, &byte, 1) > 0) {
        }
    };
    // Only system calls in the child, since this process has other threads.
    const auto flowsAs = [&](uid_t user, uint16_t firstPort, size_t flows, size_t sockets = 1) {
        const pid_t child = fork();
        if (child == 0) {
            // A child that kept the write end of a pipe it waits on would never see that pipe end.
            for (const int unused : {start[1], sent[0], end[1]}) {
                close(unused);
            }
            // If the change of user fails, no traffic is sent and the child exits with 1, which
            // awaitAll reports.
            int udp = BecomeUser(user) ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
            waitForEnd(start[0]);
            sockaddr_storage to = peer.storage;
            reinterpret_cast<sockaddr_in&>(to).sin_port = htons(firstPort);
            // Each pass makes one flow and ends it by closing its socket. The last socket is kept
            // for the flows below, so 200 sockets with no further flows make 199.
            for (size_t made = 1; made < sockets && udp >= 0; ++made) {
                sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), peer.size);
                close(udp);
                udp = socket(AF_INET, SOCK_DGRAM, 0);
            }
            for (size_t done = 0; udp >= 0 && done < flows; ++done) {
                reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<uint16_t>(firstPort + done));
                sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), peer.size);
            }
            // Tells the parent that all flows have been tried, while the open socket still keeps
            // them.
            if (sent[1] >= 0 && write(sent[1], "x", 1) != 1) {
                _exit(1);
            }
            waitForEnd(end[0]);
            _exit(udp >= 0 ? 0 : 1);
        }
        return child;
    };
    const auto awaitAll = [](const std::vector<pid_t>& children) {
        for (const pid_t child : children) {
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            EXPECT_EQ(status, 0);
        }
    };
    Enable();
    for (size_t done = 0; done < kUsers; done += kUsersAtOnce) {
        std::vector<pid_t> children;
        for (size_t user = done; user < done + kUsersAtOnce; ++user) {
            children.push_back(flowsAs(static_cast<uid_t>(kFirstUser + user), 1000, 1));
        }
        awaitAll(children);
        // The next users come only when the flows of these have been reported as ended, which
        // leaves at most 512 users with a flow at a time.
        ASSERT_TRUE(ReceiveUntil([&] { return m_final.size() >= done + kUsersAtOnce; })) << m_final.size();
    }
    // The racing user's count comes and goes many times over, also while another flow of theirs begins.
    constexpr uid_t kRacingUser = kFirstUser + kUsers;
    constexpr size_t kChurners = 8;
    constexpr size_t kSocketsOfAChurner = 200;
    std::vector<pid_t> churners;
    for (size_t churner = 0; churner < kChurners; ++churner) {
        churners.push_back(flowsAs(kRacingUser, 1000, 0, kSocketsOfAChurner));
    }
    awaitAll(churners);
    // One flow of each user, and 199 of each churner.
    const size_t ended = kUsers + kChurners * (kSocketsOfAChurner - 1);
    ASSERT_TRUE(ReceiveUntil([&] { return m_final.size() >= ended; })) << m_final.size();

    // The pipes are made only now, so the children above ran without waiting. The racers inherit
    // them.
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(sent), 0);
    ASSERT_EQ(pipe(end), 0);
    std::vector<pid_t> racers;
    for (size_t racer = 0; racer < kRacers; ++racer) {
        racers.push_back(flowsAs(kRacingUser, static_cast<uint16_t>(1000 + racer * kFlowsOfARacer), kFlowsOfARacer));
    }
    for (int* unused : {&start[0], &sent[1], &end[0]}) {
        close(std::exchange(*unused, -1));
    }
    // Closes the last write end, which starts all racers together.
    close(start[1]);
    // One byte from each racer shows that all of them have sent. Only then may any of them exit,
    // since a flow that ended early would make room for another and hide a refusal.
    for (size_t racer = 0; racer < kRacers; ++racer) {
        char byte = 0;
        EXPECT_EQ(read(sent[0], &byte, 1), 1);
    }
    close(sent[0]);
    close(end[1]);
    awaitAll(racers);
    Finish(ended + kUdpFlowsOfAUser);

    EXPECT_EQ(m_final.size(), ended + kUdpFlowsOfAUser);
    // Whatever the racers tried beyond the share was refused. With a share of 300, four times 100
    // flows would give 100 refusals.
    EXPECT_EQ(m_log.Sum("The flow collector refused "), kRacers * kFlowsOfARacer - kUdpFlowsOfAUser);
    EXPECT_TRUE(m_log.Has("by user id: " + std::to_string(kRacingUser) + " ("));
    EXPECT_FALSE(m_log.Has(" lost "));
}

TEST_F(FlowCollectorTest, DisablingStillSendsTheEndedFlowsAndThenObservesNothing) {
    ForkedProcess process([](const Pause& pause) {
        ConnectionBurst(1, 200);
        pause();
        Exchange(SOCK_STREAM, kTestHostIPv4, 2, 1, 1);
        Exchange(SOCK_DGRAM, kTestHostIPv4, 2, 1, 1);
        pause();
        Exchange(SOCK_DGRAM, kTestHostIPv4, 3, 1, 1);
    });
    Enable();
    process.Run();
    EXPECT_EQ(m_api->DisableAppFlow(), kPyxApiSuccess);
    // Disabling what is already disabled succeeds as well.
    EXPECT_EQ(m_api->DisableAppFlow(), kPyxApiSuccess);
    // Nothing was read before collection was disabled, so the 200 reports have to arrive in spite
    // of it.
    ASSERT_TRUE(ReceiveUntil([&] { return m_final.size() >= 200; }));
    // Sends the traffic on port 2 while nothing observes it.
    process.Run();
    Enable();
    process.Run();
    Finish(201);

    EXPECT_THAT(m_final, Each(ResultOf(serverPort, Ne(2))));
    EXPECT_EQ(serverPort(m_final.back()), 3);
}

TEST_F(FlowCollectorTest, AFailedThreadIsADisruptionThatEnablingMends) {
    ForkedProcess process([](const Pause&) { Exchange(SOCK_STREAM, kTestHostIPv4, 1, 1, 1); });
    // Registers the fixture for OnKdfDisruption, which counts the failures. A second registration
    // is turned down.
    EXPECT_EQ(m_api->OpenPlugin(*this), kPyxApiSuccess);
    EXPECT_EQ(m_api->OpenPlugin(*this), kPyxApiAlreadyOpen);
    Enable();

    // Takes away the program that a round of interim reports needs.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a link that has gone meanwhile gives an empty path and not an
        // exception.
        std::error_code closed;
        if (std::filesystem::read_symlink(entry, closed) == "anon_inode:bpf-prog") {
            // Puts standard input in the program's place under the same number. If the number were
            // simply closed, another file could get it and be closed later by the collector.
            dup2(STDIN_FILENO, std::stoi(entry.path().filename()));
        }
    }
    m_api->SetFlowReportInterval(1);
    ASSERT_TRUE(WaitUntil([&] { return m_disruptions == 1; }));

    // Enabling after the failure has to load the programs anew, which the exact report of the next
    // connection proves.
    Enable();
    process.Run();
    ExpectFinalReports({"tcp 192.0.2.1 > 192.0.2.2 :1 out 1 in 1"});
}

TEST_F(FlowCollectorTest, FailuresToLoadSayWhatToDo) {
    EXPECT_EQ(m_api->TryLoadKDF(), kPyxApiSuccess);

    // Changes only the effective user. The real one stays root, which allows the way back below.
    ASSERT_EQ(seteuid(kNobody), 0);
    EXPECT_EQ(m_api->TryLoadKDF(), kPyxApiApprovalRequired);
    EXPECT_EQ(m_api->EnableAppFlow({}), kPyxApiApprovalRequired);
    EXPECT_EQ(m_api->DisableAppFlow(), kPyxApiSuccess);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_TRUE(m_log.Has("Run the agent as root"));

    ASSERT_EQ(umount("/sys/fs/cgroup"), 0);
    EXPECT_EQ(m_api->TryLoadKDF(), kPyxApiFailure);
    EXPECT_TRUE(m_log.Has("looking for cgroup2"));

    // Mounts cgroup2 one level below the usual place, so the collector has to look for it and
    // cannot rely on a fixed path.
    Shell("mount -t tmpfs tmpfs /sys/fs/cgroup && cd /sys/fs/cgroup && mkdir unified && mount -t cgroup2 none unified");
    EXPECT_EQ(m_api->TryLoadKDF(), kPyxApiSuccess);
}

// The load finds no descriptor free at each of its steps in turn, and each says so, with the limit. Three are left
// for the first steps and the sanitizers, which read memory through a pipe.
TEST_F(FlowCollectorTest, ALackOfDescriptorsIsToldAsSuch) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    int result = kPyxApiFailure;
    for (rlim_t spare = 3; spare < 200 && result != kPyxApiSuccess; ++spare) {
        const LogCapture log;
        // The count includes the descriptor that reads the folder, which is closed again
        // afterwards.
        const rlim_t limit = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}) + spare;
        // Lowers only the soft limit, so the old one can be restored.
        const rlimit lowered{limit, before.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        result = m_api->TryLoadKDF();
        // The limit is restored before anything is checked, so the checks themselves do not run
        // short of descriptors.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        if (result != kPyxApiSuccess) {
            EXPECT_TRUE(log.Has("Too many open files (the limit of open files is " + std::to_string(limit) + ")."))
                << log.Text();
            // Advice about the kernel would point to the wrong cause.
            EXPECT_FALSE(log.Has("Use Linux")) << limit;
        }
    }
    // The loop ends at the first success or after 199 spare descriptors, so this tells the two
    // apart.
    EXPECT_EQ(result, kPyxApiSuccess);
}

} // namespace
