/*
 * Drives the UDP and DTLS transports over real sockets and checks what they return, what they log
 * and what reaches the other end. A test connects a transport to a socket or collector of its own,
 * sends through the fixture's helper, and compares the returned status with the completions
 * recorded by the callback. Connecting has to come first: without a connection, sending gives
 * LV_NOT_INITIALIZED over UDP and LV_UNEXPECTED over DTLS.
 */
#include <netinet/in.h>
#include <poll.h>

#include <gmock/gmock.h>

#include "Agent/Exporter/ExporterDTLSTransport.h"
#include "Agent/Exporter/ExporterUDPTransport.h"
#include "support/DtlsCollector.h"
#include "support/Files.h"
#include "support/Log.h"
#include "support/Network.h"

namespace {

class Transport : public testing::Test {
protected:
    // The callback hands back the status it was given, and the tests expect Send to return that
    // same status. A refused send, for instance, shows LV_FAILURE both here and in completions.
    LV_STATUSCODE send(IExporterTransport& transport, const Bytes& message = Bytes(100, 7)) {
        return transport.Send(message, [this](LV_STATUSCODE status, uint32_t bytes) {
            completions.emplace_back(status, bytes);
            return status;
        });
    }

    // The port that a message comes from, or 0 when none arrives.
    uint16_t sourcePort(IExporterTransport& transport, const std::string& address) {
        const UniqueFd server = ServerSocket(SOCK_DGRAM, address);
        sockaddr_in6 source{};
        socklen_t size = sizeof source;
        if (transport.Connect(address, LocalPort(server)) == LV_SUCCESS && send(transport) == LV_SUCCESS &&
            stop.Wait(server.Get(), POLLIN, 20s) == Waker::Result::Ready) {
            // A read of zero bytes still takes the datagram off the queue and fills in its sender.
            recvfrom(server.Get(), nullptr, 0, 0, reinterpret_cast<sockaddr*>(&source), &size);
        }
        // The port has the same offset in sockaddr_in and sockaddr_in6, so this works for both
        // families. If nothing was received, the zeroed structure gives 0.
        return ntohs(source.sin6_port);
    }

    LogCapture log;
    Waker stop;
    std::vector<std::pair<LV_STATUSCODE, uint32_t>> completions;
};

TEST_F(Transport, UdpKeepsItsPortUntilTheFamilyChanges) {
    ExporterUDPTransport transport(stop);
    EXPECT_EQ(send(transport), LV_NOT_INITIALIZED);

    UniqueFd squatter = ServerSocket(SOCK_DGRAM, "0.0.0.0", 25001);
    uint16_t port = 0;
    // Four steps of 0 in a row are possible, once in ten thousand seconds.
    ASSERT_TRUE(WaitUntil([&] { return (port = sourcePort(transport, "127.0.0.1")) != 0; }));
    // Only 25001 is taken, so the first step above 0 finds a free port, at most nine further on:
    // 25002 to 25010.
    EXPECT_THAT(port, testing::AllOf(testing::Gt(25001), testing::Le(25010)));

    squatter.Reset();
    // Port 25001 is free again by now, so an unchanged port shows that the socket was kept for the
    // new address.
    EXPECT_EQ(sourcePort(transport, "127.0.0.2"), port);
    // IPv6 needs another socket, and the search for its port starts again at 25001.
    EXPECT_EQ(sourcePort(transport, "::1"), 25001);
    EXPECT_THAT(completions, testing::Each(testing::Pair(LV_SUCCESS, 100)));

    EXPECT_EQ(transport.Disconnect(), LV_SUCCESS);
    EXPECT_EQ(send(transport), LV_NOT_INITIALIZED);
    // The three sends that went out were completed; the two without a connection did not reach the
    // callback.
    EXPECT_EQ(completions.size(), 3U);
}

// On loopback the refusal of a datagram is back before the next one is sent. That one is not sent then, since the
// collector may have restarted, and has to hear the templates first.
TEST_F(Transport, UdpSendsNothingInPlaceOfARefusal) {
    ExporterUDPTransport transport(stop);
    UniqueFd collector = ServerSocket(SOCK_DGRAM, "127.0.0.1");
    const uint16_t port = LocalPort(collector);
    // Binding and closing yields a port that nobody listens on, so the first datagram is refused.
    collector.Reset();
    ASSERT_EQ(transport.Connect("127.0.0.1", port), LV_SUCCESS);
    EXPECT_EQ(send(transport), LV_SUCCESS);
    EXPECT_EQ(send(transport), LV_FAILURE);

    collector = ServerSocket(SOCK_DGRAM, "127.0.0.1", port);
    EXPECT_EQ(send(transport, {1}), LV_SUCCESS);
    ASSERT_EQ(stop.Wait(collector.Get(), POLLIN, 20s), Waker::Result::Ready);
    uint8_t received[200];
    // The single byte tells the third message from the two of 100 bytes. The empty queue after it
    // shows that the failed one was not sent late.
    EXPECT_EQ(recv(collector.Get(), received, sizeof received, MSG_DONTWAIT), 1);
    EXPECT_EQ(recv(collector.Get(), received, sizeof received, MSG_DONTWAIT), -1);
    EXPECT_THAT(completions, testing::ElementsAre(testing::Pair(LV_SUCCESS, 100), testing::Pair(LV_FAILURE, 0),
                                                  testing::Pair(LV_SUCCESS, 1)));
}

TEST_F(Transport, UdpReportsEveryFailure) {
    ExporterUDPTransport transport(stop);
    std::vector<UniqueFd> squatters;
    // Four steps of at most 9 from 25001 end at 25037, so holding all 37 ports leaves no free one
    // to reach.
    for (int port = 25001; port <= 25001 + 4 * 9; ++port) {
        squatters.push_back(ServerSocket(SOCK_DGRAM, "0.0.0.0", port));
    }
    EXPECT_EQ(transport.Connect("127.0.0.1", 2055), LV_FAILURE);
    EXPECT_EQ(transport.Connect("127.0.0.1", 2055), LV_FAILURE);
    // The prefix matches whichever port was tried last, and the count shows one log line for each
    // failed Connect.
    EXPECT_EQ(log.Count("Failed to bind to port 250"), 2U);
    EXPECT_EQ(send(transport), LV_NOT_INITIALIZED);
    squatters.clear();

    EXPECT_EQ(transport.Connect("nowhere.test", 2055), LV_FAILURE);
    EXPECT_TRUE(log.Has("Failed to resolve endpoint with error: "));

    // Nothing goes to the previous collector, nor anywhere, until a route leads to the new one.
    ASSERT_EQ(transport.Connect("127.0.0.1", 2055), LV_SUCCESS);
    EXPECT_EQ(transport.Connect(kTestHostIPv4, 2055), LV_FAILURE);
    EXPECT_TRUE(log.Has("Failed to connect to the collector at 192.0.2.2: Network is unreachable"));
    EXPECT_EQ(send(transport), LV_NOT_INITIALIZED);
    bool moved = false;
    EXPECT_EQ(transport.Reconnect(moved), LV_FAILURE);
    EXPECT_EQ(send(transport), LV_NOT_INITIALIZED);
    EXPECT_TRUE(completions.empty());
}

TEST_F(Transport, DtlsSendsWholeMessagesToATrustedCollector) {
    WriteFile("/etc/hosts", "::1 collector.test\n");
    const TestCertificate root = TestCertificate::Authority();
    root.InstallAsTrusted();
    // Only the root is installed as trusted, so verification has to pass through the intermediate
    // authority that signs the collector's certificate.
    const DtlsCollector collector(root.IssueAuthority().Issue({"collector.test"}), "::1");
    ExporterDTLSTransport transport(stop);
    EXPECT_EQ(send(transport), LV_UNEXPECTED);

    ASSERT_EQ(transport.Connect("collector.test", collector.Port()), LV_SUCCESS);
    // Connecting again while connected succeeds without a new handshake, hence one log line here
    // and two handshakes at the end for three calls.
    ASSERT_EQ(transport.Connect("collector.test", collector.Port()), LV_SUCCESS);
    EXPECT_EQ(log.Count("DTLS Connection established to collector.test (resolved to ::1)"), 1U);
    const Bytes largest(6400, 1);
    EXPECT_EQ(send(transport, largest), LV_SUCCESS);

    transport.Disconnect();
    ASSERT_EQ(transport.Connect("collector.test", collector.Port()), LV_SUCCESS);
    EXPECT_EQ(send(transport, {2}), LV_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return collector.MessageCount() == 2; }));
    EXPECT_THAT(collector.Messages(), testing::ElementsAre(largest, Bytes{2}));
    EXPECT_EQ(collector.Handshakes(), 2);
}

TEST_F(Transport, DtlsSendsNothingToACollectorItCannotVerify) {
    const TestCertificate root = TestCertificate::Authority();
    root.InstallAsTrusted();
    const std::pair<const char*, TestCertificate> cases[] = {
        {"wrong name", root.Issue({"127.0.0.2", "collector.test"})},
        {"unknown issuer", TestCertificate::Authority().Issue({"127.0.0.1"})},
        {"expired", root.Issue({"127.0.0.1"}, kExpired)},
    };
    for (const auto& [fault, certificate] : cases) {
        SCOPED_TRACE(fault);
        log.Clear();
        const DtlsCollector collector(certificate);
        ExporterDTLSTransport transport(stop);
        EXPECT_EQ(transport.Connect("127.0.0.1", collector.Port()), LV_FAILURE);
        EXPECT_TRUE(log.Has("SSL_connect failed to connect to  127.0.0.1 (resolved to 127.0.0.1) with error 1"));
        EXPECT_EQ(send(transport), LV_UNEXPECTED);
        EXPECT_EQ(collector.Handshakes(), 0);
    }
}

TEST_F(Transport, DtlsRepeatsItsHelloAndGivesUpOnASilentCollector) {
    const UniqueFd silent = ServerSocket(SOCK_DGRAM, "127.0.0.1");
    ExporterDTLSTransport transport(stop, 1500ms);
    // DTLS first repeats an unanswered hello after one second and then doubles the wait. Within
    // 1500 ms that gives one hello at 0 s and one at 1 s; the next would be due at 3 s.
    EXPECT_EQ(transport.Connect("127.0.0.1", LocalPort(silent)), LV_FAILURE);
    int hellos = 0;
    // A zero-length read returns 0 for each queued datagram and -1 once the queue is empty, which
    // ends the count.
    while (recv(silent.Get(), nullptr, 0, MSG_DONTWAIT) == 0) {
        ++hellos;
    }
    EXPECT_EQ(hellos, 2);
}

} // namespace
