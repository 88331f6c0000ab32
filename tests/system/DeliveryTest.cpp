#include <csignal>
#include <map>
#include <thread>

#include "Agent/Exporter/DeliveryWindow.h"
#include "support/OpensslCollector.h"
#include "system/SystemTest.h"

namespace {

using testing::Each;

class Delivery : public SystemTest {
protected:
    // How often each flow has arrived, by its source port.
    static std::map<uint64_t, int> arrivals(Collector& collector) {
        std::map<uint64_t, int> counts;
        for (const IpfixRecord& record : collector.Flows()) {
            ++counts[record.Number("sourceTransportPort")];
        }
        return counts;
    }

    static bool allArrived(Collector& collector, const Ports& ports, std::chrono::seconds limit) {
        return WaitUntil(
            [&] {
                const std::map<uint64_t, int> counts = arrivals(collector);
                return std::all_of(ports.begin(), ports.end(), [&](uint64_t port) { return counts.contains(port); });
            },
            limit);
    }

    void startSecure(uint16_t port, const std::string& elements = "") {
        start(true, Element("Port", std::to_string(port)) + Element("Secure", "true") + elements);
    }

    // Feeds flows at a steady rate from its own thread, numbered from 1, until the object ends.
    class SteadyFlows {
    public:
        SteadyFlows(Delivery& test, int perSecond)
            : m_thread([&test, perSecond, this](const std::stop_token& stop) {
                  auto next = std::chrono::steady_clock::now();
                  while (!stop.stop_requested()) {
                      test.m_feed.Send(test.flow(static_cast<uint16_t>(m_sent + 1)));
                      ++m_sent;
                      next += std::chrono::microseconds(1'000'000 / perSecond);
                      std::this_thread::sleep_until(next);
                  }
              }) {}

        // Ends the feeding, and gives how many were sent.
        size_t Stop() {
            m_thread.request_stop();
            m_thread.join();
            return m_sent;
        }

    private:
        std::atomic<size_t> m_sent = 0;
        std::jthread m_thread;
    };
};

struct Outage {
    const char* name;
    bool renegotiates;
    int restarts; // 20 s apart, each back at once; or none, and a pause of 15 s.
};

class DeliveryThroughAnOutage : public Delivery, public testing::WithParamInterface<Outage> {};

class RestartedCollector : public Delivery, public testing::WithParamInterface<bool> {};

// A collector that is restarted without a word drops what is written into the session it has forgotten; the daemon
// finds out by itself and sends that again: at the next check, which comes after a minute for one that refuses
// renegotiation. One that refuses renegotiation, or is slow, is not taken for gone.
TEST_P(RestartedCollector, GetsEveryRecord) {
    OpensslCollector collector(GetParam() ? std::vector<std::string>{"-client_renegotiation"}
                                          : std::vector<std::string>{});
    startSecure(collector.Port());
    send(range(1, 20));
    ASSERT_TRUE(allArrived(collector, range(1, 20), 20s));

    // Several session checks fall in this time, one of them while the collector does not move.
    for (uint64_t port = 21; port <= 30; ++port) {
        send({port});
        std::this_thread::sleep_for(700ms);
        if (port == 25) {
            collector.Pause(true);
            std::this_thread::sleep_for(2s);
            collector.Pause(false);
        }
    }
    ASSERT_TRUE(allArrived(collector, range(1, 30), 20s));

    collector.Kill();
    collector.Start();
    send(range(31, 60));
    EXPECT_TRUE(allArrived(collector, range(1, 60), 90s));
    const std::map<uint64_t, int> counts = arrivals(collector);
    for (uint64_t port = 1; port <= 20; ++port) {
        EXPECT_EQ(counts.at(port), 1) << port;
    }
}

INSTANTIATE_TEST_SUITE_P(, RestartedCollector, testing::Bool(), [](const auto& renegotiates) {
    return renegotiates.param ? "RenegotiationAllowed" : "RenegotiationRefused";
});

// While the exporter waits on its collector, in a check, a close, a handshake or the retries, what arrives waits in the
// exporter's backlog: nothing is lost, and only what the collector has not confirmed goes twice.
TEST_P(DeliveryThroughAnOutage, LosesNoRecordAndSendsAtMostAWindowTwice) {
    const Outage outage = GetParam();
    OpensslCollector collector(outage.renegotiates ? std::vector<std::string>{"-client_renegotiation"}
                                                   : std::vector<std::string>{});
    // As a collector's restart most often falls between two messages, it is noticed by a check.
    startSecure(collector.Port(), Element("AggInterval", "5"));
    SteadyFlows flows(*this, 20);
    ASSERT_TRUE(collector.WaitForFlows(20));
    if (outage.restarts == 0) {
        collector.Pause(true);
        std::this_thread::sleep_for(15s);
        collector.Pause(false);
        std::this_thread::sleep_for(3s);
    }
    for (int restart = 1; restart <= outage.restarts; ++restart) {
        collector.Kill();
        collector.Start();
        std::this_thread::sleep_for(restart < outage.restarts ? 20s : 3s);
    }
    const size_t sent = flows.Stop();
    EXPECT_TRUE(allArrived(collector, range(1, sent), 90s));

    const std::map<uint64_t, int> counts = arrivals(collector);
    size_t twice = 0;
    for (const auto& [port, count] : counts) {
        EXPECT_LE(count, 2) << port;
        twice += count > 1 ? 1 : 0;
    }
    EXPECT_LE(twice, DeliveryWindow::kMostRecords);
    EXPECT_EQ(m_daemon->Stop(), 0);
    EXPECT_FALSE(log().Has("Dropped "));
}

INSTANTIATE_TEST_SUITE_P(, DeliveryThroughAnOutage,
                         testing::Values(Outage{"PauseOfARenegotiatingCollector", true, 0},
                                         Outage{"RestartsOfARenegotiatingCollector", true, 3},
                                         Outage{"PauseOfARefusingCollector", false, 0},
                                         Outage{"RestartsOfARefusingCollector", false, 3}),
                         [](const auto& outage) { return std::string(outage.param.name); });

// A collector that refuses renegotiation can be asked whether it holds the session only by closing it, which costs a
// full handshake; at a laptop's rates that happens once a minute.
TEST_F(Delivery, ARefusingCollectorShakesHandsOnceAMinute) {
    OpensslCollector collector;
    startSecure(collector.Port());
    SteadyFlows flows(*this, 30);
    ASSERT_TRUE(log().WaitFor("DTLS Connection established", 2)) << "once the refusal is known";
    std::this_thread::sleep_for(55s);
    EXPECT_EQ(log().Count("DTLS Connection established"), 2U);
    EXPECT_TRUE(log().WaitFor("DTLS Connection established", 3)) << "for the check of the minute";
    const size_t sent = flows.Stop();
    EXPECT_TRUE(allArrived(collector, range(1, sent), 20s));
    EXPECT_THAT(arrivals(collector), Each(testing::Pair(testing::_, 1)));
}

// A row leaves the cache only once its record has been sent, so a kill at any moment of a replay loses none.
TEST_F(Delivery, KillsDuringAReplayLoseNoCachedRow) {
    constexpr size_t kRows = 3000;
    // Slow enough for the kills to fall in the middle of the replay.
    const std::string pacing = Element("AggInterval", "1") + Element("ThrottleRate", "200");
    start(false, pacing);
    for (uint64_t first = 1; first <= kRows; first += 500) {
        send(range(first, 500));
        ASSERT_TRUE(WaitUntil([&] { return CachedRows() == static_cast<int64_t>(first + 499); }, 60s));
    }
    EXPECT_EQ(m_daemon->Stop(), 0);

    for (int kill = 0; kill < 3; ++kill) {
        const size_t before = m_collector.Flows().size();
        start(true, pacing);
        ASSERT_TRUE(m_collector.WaitForFlows(before + 200, 60s));
        m_daemon->Signal(SIGKILL);
        m_daemon->Wait();
        m_daemon.reset();
    }
    ASSERT_GT(CachedRows(), 0);
    start(true);
    EXPECT_TRUE(allArrived(m_collector, range(1, kRows), 60s));
    EXPECT_TRUE(WaitUntil([] { return CachedRows() == 0; }));
}

// What the exporter holds at a stop is cached, not lost: whatever it could not send, and what it wrote into a session
// that nobody confirmed.
TEST_F(Delivery, StopCachesWhatTheExporterCouldNotSend) {
    // A replay at one message a second, so that the exporter always holds the next one.
    const std::string pacing = Element("AggInterval", "1") + Element("ThrottleRate", "1");
    OpensslCollector collector({"-client_renegotiation"});
    start(false, Element("Port", std::to_string(collector.Port())) + Element("Secure", "true") + pacing);
    send(range(1, 50));
    ASSERT_TRUE(WaitUntil([] { return CachedRows() == 50; }));
    setTrusted(true);
    ASSERT_TRUE(collector.WaitForFlows(1));
    collector.Kill();
    EXPECT_EQ(m_daemon->Stop(), 0);

    collector.Start();
    startSecure(collector.Port());
    EXPECT_TRUE(allArrived(collector, range(1, 50), 30s));
}

} // namespace
