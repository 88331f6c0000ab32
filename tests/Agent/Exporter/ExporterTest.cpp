#include <arpa/inet.h>
#include <poll.h>

#include <filesystem>
#include <future>
#include <numeric>

#include <gmock/gmock.h>

#include "Agent/Exporter/OnPremExporter.h"
#include "Agent/IPFIX/IPFIXConverter.h"
#include "Agent/PYXFlowObject.h"
#include "Common/NetworkInterfaceManager.h"
#include "support/DtlsCollector.h"
#include "support/FakeRegistrar.h"
#include "support/Fixtures.h"
#include "support/Log.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/TestClock.h"
#include "support/VpnPublisher.h"

using testing::ElementsAre;

namespace {

using Numbers = std::vector<uint64_t>;

Numbers range(uint64_t first, size_t count) {
    Numbers numbers(count);
    std::iota(numbers.begin(), numbers.end(), first);
    return numbers;
}

// A flow is known by its source port. With 500 bytes of padding no two share a message.
std::shared_ptr<PYXFlowObject> makeFlow(uint64_t number, size_t padding = 0, bool ipv6 = false) {
    const std::string address = ipv6 ? kLocalIPv6 : kLocalIPv4;
    auto flow = std::make_shared<PYXFlowObject>();
    flow->isIPv6 = ipv6 ? 1 : 0;
    flow->sourceAddress = flow->destinationAddress = address;
    flow->sourcePort = number;
    flow->processArgs.assign(padding, 'x');
    return flow;
}

std::shared_ptr<InterfaceInfo> makeInterface(const std::string& name) {
    auto info = std::make_shared<InterfaceInfo>();
    info->name = name;
    return info;
}

Numbers received(Collector& collector) {
    Numbers numbers;
    for (const IpfixRecord& flow : collector.Flows()) {
        numbers.push_back(flow.Number("sourceTransportPort"));
    }
    return numbers;
}

std::vector<uint16_t> setIds(const Collector& collector) {
    std::vector<uint16_t> ids;
    for (const Bytes& message : collector.Messages()) {
        ids.push_back(FirstSetId(message));
    }
    return ids;
}

struct Profile {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    bool secure = false;
    std::string mode = "all";
    int aggregationSeconds = 0;
    int throttleKbps = 0;
};

// Can be held still, and counts how often the exporter goes to sleep.
class SteppedClock : public TestClock {
public:
    using TestClock::TestClock;

    TimePoint Now() const override { return frozen ? m_frozenAt : TestClock::Now(); }
    uint32_t WaitForAny(EventList events, uint32_t timeoutMs) override {
        sleeps += timeoutMs != 0 ? 1 : 0;
        asleepForGood = timeoutMs >= 60'000;
        const uint32_t result = TestClock::WaitForAny(events, timeoutMs);
        asleepForGood = false;
        return result;
    }

    std::atomic<bool> frozen = false;
    std::atomic<int> sleeps = 0;
    std::atomic<bool> asleepForGood = false;

private:
    const TimePoint m_frozenAt = TestClock::Now();
};

class Exporter : public testing::Test {
protected:
    Exporter() {
        profile.port = udp.Port();
        registrar.AllowExport(true);
    }

    void deploy() {
        WriteProfile(Element("CollectorIP", profile.host) + Element("Port", std::to_string(profile.port)) +
                     Element("Secure", profile.secure ? "true" : "false") + Element("CollectionMode", profile.mode) +
                     Element("AggInterval", std::to_string(profile.aggregationSeconds)) +
                     Element("ThrottleRate", std::to_string(profile.throttleKbps)) +
                     Element("TemplateReportInterval", "60"));
        ASSERT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
        if (exporter) {
            exporter->OnProfileStateChanged();
        }
    }

    void create(uint32_t clockSpeed = 1) {
        deploy();
        clock.emplace(clockSpeed);
        exporter.emplace(registrar, flows, replay, delivered, interfaces, 1440, *clock);
    }

    void start(uint32_t clockSpeed = 1) {
        create(clockSpeed);
        exporter->Start();
    }

    void useDtls(uint16_t port) {
        profile.port = port;
        profile.secure = true;
    }

    template <typename Queue>
    static void push(Queue& queue, const std::shared_ptr<PYXFlowObject>& flow) {
        ASSERT_TRUE(WaitUntil([&] { return queue.Push(flow) == LV_SUCCESS; }));
    }

    bool reaches(CExporter::ExporterState state) {
        return WaitUntil([&] { return exporter->GetExporterState() == state; });
    }

    bool settles() {
        return WaitUntil([&] { return clock->asleepForGood.load(); });
    }

    // Leaves the exporter with flow 1 sent, and 2 to 6 taken but held back by the throttle.
    void startThrottledReplay() {
        profile.aggregationSeconds = 600;
        profile.throttleKbps = 12;
        for (const uint64_t number : range(1, 20)) {
            replay.Push(makeFlow(number, 800));
        }
        create();
        clock->frozen = true;
        exporter->Start();
        ASSERT_TRUE(udp.WaitForFlows(1));
        ASSERT_TRUE(WaitUntil([&] { return replay.Size() == 14; }));
    }

    Numbers drainReplayQueue() {
        Numbers numbers;
        for (std::shared_ptr<PYXObject> record; replay.Pop(record) == LV_SUCCESS;) {
            numbers.push_back(dynamic_cast<PYXFlowObject&>(*record).sourcePort);
        }
        return numbers;
    }

    void expectPromptStop() {
        const auto stopped = std::async(std::launch::async, [&] { exporter->Stop(); });
        EXPECT_EQ(stopped.wait_for(4s), std::future_status::ready);
    }

    LogCapture log;
    UdpCollector udp;
    Profile profile;
    FakeRegistrar registrar;
    FlowQueue flows{100};
    ReplayQueue replay{100};
    DeliveredRows delivered;
    InterfaceQueue interfaces{100};
    std::optional<SteppedClock> clock;
    std::optional<COnPremExporter> exporter;
};

// With the interface inventory running.
class ExporterOnHost : public Exporter {
protected:
    ExporterOnHost() {
        AddTestHost();
        deploy();
        CNetworkInterfaceManager::GetInstance().Start(discovered);
    }
    ~ExporterOnHost() override { CNetworkInterfaceManager::GetInstance().Stop(); }

    InterfaceQueue discovered{100};
};

TEST_F(ExporterOnHost, AnnouncesItselfBeforeAnyRecordAndOnlyWhileAllowed) {
    registrar.AllowExport(false);
    flows.Push(makeFlow(1));
    interfaces.Push(makeInterface("queued0"));
    interfaces.Push(makeInterface("queued1"));
    replay.Push(makeInterface("replayed"));
    replay.Push(makeFlow(2, 0, true));
    start();
    ASSERT_TRUE(settles());
    EXPECT_EQ(exporter->GetExporterState(), CExporter::EXPORTER_EXPORTING);
    EXPECT_EQ(exporter->GetTemplateInterval(), 60U);
    EXPECT_EQ(udp.MessageCount(), 0U);

    // As the cache engine might have.
    flows.NotEmptyEvent().Reset();
    replay.NotEmptyEvent().Reset();
    interfaces.NotEmptyEvent().Reset();
    registrar.AllowExport(true);
    ASSERT_TRUE(udp.WaitForFlows(2));
    EXPECT_THAT(setIds(udp), ElementsAre(2, 269, 266, 266, 266, 266, 272, 266, 273));
    std::vector<std::string> names;
    for (const IpfixRecord& record : udp.Records(&IpfixRecord::IsInterface)) {
        names.push_back(record["interfaceDeviceName"]);
    }
    EXPECT_THAT(names, ElementsAre("eth0", "eth0", "queued0", "queued1", "replayed"));
}

TEST_F(ExporterOnHost, RepeatsTheAnnouncementOnSchedule) {
    start(20'000);
    ASSERT_TRUE(udp.WaitForRecords(&IpfixRecord::IsIdentity, 3));
    const auto hours = std::chrono::floor<std::chrono::hours>(clock->Now() - Clock::System().Now()).count() + 1;
    exporter->Stop();
    std::vector<uint16_t> ids = setIds(udp);
    EXPECT_LE(std::count(ids.begin(), ids.end(), 2), hours + 2);
    ids.resize(9);
    EXPECT_THAT(ids, ElementsAre(2, 269, 266, 266, 2, 269, 266, 2, 269));
}

TEST_F(ExporterOnHost, CachesOnlySoManyAnnouncementsAndSendsThemAfterTheTemplates) {
    profile.mode = "off";
    start(500);
    ASSERT_TRUE(reaches(CExporter::EXPORTER_IDLE));
    for (size_t times = 1; times <= 100; ++times) {
        registrar.AllowExport(true);
        ASSERT_TRUE(log.WaitFor("failed to notify collector about new config", times));
    }
    ASSERT_TRUE(settles());
    EXPECT_EQ(udp.MessageCount(), 0U);

    replay.Push(makeFlow(1));
    ASSERT_TRUE(udp.WaitForFlows(1));
    EXPECT_EQ(setIds(udp).front(), 2);
    EXPECT_LT(udp.MessageCount(), 100U);
}

TEST_F(Exporter, SeesAStatusChangeBetweenConstructionAndStart) {
    registrar.AllowExport(false);
    create();
    registrar.AllowExport(true);
    flows.Push(makeFlow(1));
    exporter->Start();
    EXPECT_TRUE(udp.WaitForFlows(1));
}

TEST_F(Exporter, SendsFullBatchesAtOnceAndSleepsInBetween) {
    profile.aggregationSeconds = 600;
    start();
    ASSERT_TRUE(settles());
    const int sleeps = clock->sleeps;
    for (const uint64_t number : range(1, 14)) {
        flows.Push(makeFlow(number));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(udp.WaitForFlows(10));
    ASSERT_TRUE(settles());
    EXPECT_THAT(setIds(udp), ElementsAre(2, 269, 272, 272));
    EXPECT_EQ(received(udp), range(1, 10));
    EXPECT_LE(clock->sleeps - sleeps, 2);
}

TEST_F(Exporter, SendsAPartialBatchWithinTheIntervalWhateverElseHappens) {
    profile.aggregationSeconds = 5;
    start(25);
    ASSERT_TRUE(settles());
    flows.Push(makeFlow(1));
    interfaces.Push(makeInterface("eth9"));
    ASSERT_TRUE(udp.WaitForFlows(1));

    ASSERT_TRUE(settles());
    flows.Push(makeFlow(2));
    WriteProfile("<unclosed>");
    ASSERT_NE(CPYXProfile::LoadProfile(), LV_SUCCESS);
    exporter->OnProfileStateChanged();
    ASSERT_TRUE(udp.WaitForFlows(2));
    EXPECT_TRUE(log.Has("failed to load new profile."));

    // The long ones end at the template refresh.
    EXPECT_THAT(clock->Timeouts(), testing::Each(testing::AnyOf(testing::Le(5000), testing::Gt(60'000))));
}

struct Burst {
    const char* name;
    int aggregationSeconds;
    int throttleKbps;
};

class ExporterBurst : public Exporter, public testing::WithParamInterface<Burst> {};

TEST_P(ExporterBurst, DeliversEveryRecordOnce) {
    profile.aggregationSeconds = GetParam().aggregationSeconds;
    profile.throttleKbps = GetParam().throttleKbps;
    start(20);
    for (const uint64_t number : range(1, 603)) {
        const auto flow = makeFlow(number, number * 131 % 1500, number % 3 == 0);
        number % 2 == 0 ? push(flows, flow) : push(replay, flow);
    }
    ASSERT_TRUE(udp.WaitForFlows(603));
    exporter->Stop();
    Numbers numbers = received(udp);
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, range(1, 603));
    if (profile.aggregationSeconds == 0) {
        EXPECT_EQ(udp.MessageCount(), 2U + 603);
    }
}

INSTANTIATE_TEST_SUITE_P(, ExporterBurst,
                         testing::Values(Burst{"Single", 0, 0}, Burst{"Batched", 1, 0}, Burst{"Throttled", 1, 500},
                                         Burst{"SingleThrottled", 0, 500}),
                         [](const auto& burst) { return burst.param.name; });

TEST_F(Exporter, ThrottlesReplayButNotLiveRecords) {
    profile.throttleKbps = 12; // One of these records in a second.
    create(50);
    for (const uint64_t number : range(1, 20)) {
        replay.Push(makeFlow(number, 800));
    }
    const Clock::TimePoint begin = clock->Now();
    exporter->Start();
    ASSERT_TRUE(WaitUntil([&] { return udp.MessageCount() == 2 + 20; }));
    EXPECT_GE(clock->Now() - begin, 18s);

    ASSERT_TRUE(settles());
    clock->frozen = true;
    for (const uint64_t number : range(21, 20)) {
        flows.Push(makeFlow(number, 800));
    }
    ASSERT_TRUE(udp.WaitForFlows(40));
    EXPECT_EQ(received(udp), range(1, 40));
}

TEST_F(Exporter, SendsTheHeldMessageFirstWhenThrottlingEnds) {
    startThrottledReplay();
    profile.throttleKbps = 0;
    deploy();
    ASSERT_TRUE(udp.WaitForFlows(20));
    EXPECT_EQ(received(udp), range(1, 20));
    EXPECT_TRUE(log.Has("There was no change in collector configuration."));
}

TEST_F(Exporter, StopSendsWhatWasTakenDespiteTheThrottle) {
    startThrottledReplay();
    exporter->Stop();
    ASSERT_TRUE(udp.WaitForFlows(6));
    EXPECT_EQ(received(udp), range(1, 6));
    EXPECT_EQ(drainReplayQueue(), range(7, 14));
}

TEST_F(Exporter, HandsBackWhatWasTakenWhenTrustIsLost) {
    startThrottledReplay();
    registrar.AllowExport(false);
    ASSERT_TRUE(WaitUntil([&] { return replay.Size() == 19; }));
    exporter->Stop();
    EXPECT_EQ(drainReplayQueue(), range(2, 19));
    EXPECT_THAT(received(udp), ElementsAre(1));
}

TEST_F(Exporter, LosesNothingWhileTrustFlaps) {
    profile.aggregationSeconds = 1;
    start(20);
    auto producer = std::async(std::launch::async, [&] {
        for (const uint64_t number : range(1, 3000)) {
            push(flows, makeFlow(number, 300));
        }
    });
    while (producer.wait_for(1ms) != std::future_status::ready) {
        registrar.AllowExport(!registrar.GetCurrentExportStatus());
    }
    registrar.AllowExport(true);
    ASSERT_TRUE(udp.WaitForFlows(3000));
    exporter->Stop();
    EXPECT_EQ(received(udp), range(1, 3000));
}

TEST_F(Exporter, KeepsRecordsQuietlyWhileTheNetworkIsUnreachable) {
    AddTestHost();
    UdpCollector remote(kTestHostIPv4);
    profile.host = kTestHostIPv4;
    profile.port = remote.Port();
    profile.aggregationSeconds = 1;
    start(20);
    ASSERT_TRUE(remote.WaitForRecords(&IpfixRecord::IsIdentity, 1));

    Shell("ip route add unreachable 192.0.2.2");
    const int sleeps = clock->sleeps;
    for (const uint64_t number : range(1, 100)) {
        flows.Push(makeFlow(number));
    }
    ASSERT_TRUE(WaitUntil([&] { return clock->sleeps > sleeps + 8; }));
    EXPECT_LT(flows.Size(), 50U) << "The backlog keeps them, and the queue has room for more";
    EXPECT_LT(log.Count("sendToCollector failed, status: -9999."), 3U);
    interfaces.Push(makeInterface("eth9"));
    ASSERT_TRUE(WaitUntil([&] { return clock->sleeps > sleeps + 12; }));

    Shell("ip route del unreachable 192.0.2.2");
    ASSERT_TRUE(remote.WaitForFlows(100));
    EXPECT_EQ(received(remote), range(1, 100));
    EXPECT_EQ(remote.Records(&IpfixRecord::IsInterface).size(), 1U);
}

TEST_F(Exporter, WaitsForARouteToTheCollectorAndAnnouncesItselfFirst) {
    AddTestHost();
    UdpCollector remote(kTestHostIPv4);
    profile = {.host = kTestHostIPv4, .port = remote.Port()};
    Shell("ip route add unreachable 192.0.2.2");
    flows.Push(makeFlow(1));
    start(20);
    ASSERT_TRUE(reaches(CExporter::EXPORTER_ERROR));
    EXPECT_TRUE(log.Has("Failed to connect to the collector at 192.0.2.2: No route to host"));
    Shell("ip route del unreachable 192.0.2.2");
    ASSERT_TRUE(remote.WaitForFlows(1));
    EXPECT_THAT(setIds(remote), ElementsAre(2, 269, 272));
}

// A route that prefers another source address changes no address, and the old one still works. But the collector tells
// exporters apart by their address, so the exporter moves with the route, and announces itself from there.
TEST_F(Exporter, MovesToTheSourceAddressThatANewRoutePrefers) {
    AddTestHost();
    Shell("ip address add 192.0.2.5/24 dev eth0");
    const UniqueFd remote = ServerSocket(SOCK_DGRAM, kTestHostIPv4);
    profile = {.host = kTestHostIPv4, .port = LocalPort(remote)};
    ASSERT_EQ(LVRuntime::NetworkMonitor::CNetworkMonitor::GetInstance().Start(), LV_SUCCESS);
    start();
    // The source and first set of each message that has come.
    std::vector<std::pair<std::string, uint16_t>> messages;
    uint64_t number = 0;
    const auto cameFrom = [&](const std::string& source) {
        flows.Push(makeFlow(++number));
        Bytes buffer(UINT16_MAX);
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        while (Waker().Wait(remote.Get(), POLLIN, 100ms) == Waker::Result::Ready) {
            const ssize_t length =
                recvfrom(remote.Get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &size);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            messages.emplace_back(text, FirstSetId(ByteView(buffer).first(length)));
        }
        return !messages.empty() && messages.back().first == source;
    };
    ASSERT_TRUE(WaitUntil([&] { return cameFrom(kLocalIPv4); }));

    Shell("ip route replace 192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.5");
    ASSERT_TRUE(WaitUntil([&] { return cameFrom("192.0.2.5"); }));
    const auto moved = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& message) { return message.first == "192.0.2.5"; });
    EXPECT_EQ(moved->second, 2);
    EXPECT_TRUE(std::all_of(moved, messages.end(), [](const auto& message) { return message.first == "192.0.2.5"; }));
}

TEST_F(Exporter, RecoversFromAnUnresolvableCollectorWithTheNextProfile) {
    profile.host = "nowhere.test";
    flows.Push(makeFlow(1));
    start();
    ASSERT_TRUE(reaches(CExporter::EXPORTER_ERROR));
    EXPECT_TRUE(log.Has("Failed to resolve collector: -9999"));

    Shell("echo 127.0.0.1 nowhere.test >>/etc/hosts");
    deploy();
    EXPECT_TRUE(udp.WaitForFlows(1));
    EXPECT_EQ(exporter->GetExporterState(), CExporter::EXPORTER_EXPORTING);
}

TEST_F(Exporter, SwitchesTransportAndContactsASecureCollectorOnlyWhenTrusted) {
    DtlsCollector dtls;
    start();
    ASSERT_TRUE(udp.WaitForRecords(&IpfixRecord::IsIdentity, 1));

    registrar.AllowExport(false);
    useDtls(dtls.Port());
    deploy();
    ASSERT_TRUE(log.WaitFor("On untrusted network, hence not resolving the collector"));
    flows.Push(makeFlow(1));

    // Trust that is gone again by the time the exporter looks.
    exporter->OnExportStatusChange(IExportStatusObserver::EXPORT_ALLOWED);
    ASSERT_TRUE(log.WaitFor("On untrusted network, hence not resolving the collector", 2));
    ASSERT_TRUE(settles());
    EXPECT_EQ(dtls.Handshakes(), 0);

    registrar.AllowExport(true);
    ASSERT_TRUE(dtls.WaitForFlows(1));
    EXPECT_THAT(setIds(udp), ElementsAre(2, 269));

    profile = {.port = udp.Port()};
    deploy();
    ASSERT_TRUE(udp.WaitForRecords(&IpfixRecord::IsIdentity, 2));
    flows.Push(makeFlow(2));
    ASSERT_TRUE(udp.WaitForFlows(1));
    EXPECT_THAT(received(dtls), ElementsAre(1));
}

TEST_F(Exporter, StaysSecureAfterAnInvalidOrDeletedProfile) {
    DtlsCollector dtls;
    useDtls(dtls.Port());
    start();
    ASSERT_TRUE(dtls.WaitForRecords(&IpfixRecord::IsIdentity, 1));

    WriteProfile(Element("CollectionMode", "sometimes") + Element("Secure", "true"));
    ASSERT_NE(CPYXProfile::LoadProfile(), LV_SUCCESS);
    registrar.AllowExport(true);
    ASSERT_TRUE(WaitUntil([&] { return dtls.Handshakes() == 2; }));

    deploy();
    ASSERT_TRUE(reaches(CExporter::EXPORTER_EXPORTING));
    std::filesystem::remove(kProfilePath);
    CPYXProfile::GetInstance().ResetToDefaults();
    exporter->OnProfileStateChanged();
    ASSERT_TRUE(reaches(CExporter::EXPORTER_IDLE));
    for (const uint64_t number : range(1, 5)) {
        replay.Push(makeFlow(number));
    }
    EXPECT_TRUE(dtls.WaitForFlows(5));
    EXPECT_EQ(dtls.PlainDatagrams(), 0);
}

TEST_F(Exporter, RetriesADtlsCollectorOnScheduleAndThenWaitsForAnEvent) {
    DtlsCollector dtls;
    dtls.Stop(DtlsCollector::Farewell::None);
    useDtls(dtls.Port());
    flows.Push(makeFlow(1));
    start(1000);
    ASSERT_TRUE(log.WaitFor("All retries failed to resolve/connect to collector: -9999"));
    ASSERT_TRUE(settles());
    EXPECT_EQ(exporter->GetExporterState(), CExporter::EXPORTER_ERROR);
    EXPECT_THAT(clock->Timeouts(), ElementsAre(2000, 7000, 10'000, 12'000, 15'000));
    EXPECT_EQ(log.Count("SSL_connect failed"), 6U);
    EXPECT_EQ(log.Count("Will retry in"), 4U);

    dtls.Start();
    registrar.AllowExport(true);
    EXPECT_TRUE(dtls.WaitForFlows(1));
}

TEST_F(Exporter, StartsOverWhenAVpnChangeEndsTheRetries) {
    DtlsCollector dtls;
    dtls.Stop(DtlsCollector::Farewell::None);
    useDtls(dtls.Port());
    flows.Push(makeFlow(1));
    start();
    ASSERT_TRUE(WaitUntil([&] { return clock->sleeps > 0; }));
    dtls.Start();
    exporter->OnVPNSharedStateChange(*std::make_unique<VPNSharedState>());
    EXPECT_TRUE(dtls.WaitForFlows(1));
    EXPECT_TRUE(log.Has("Stopped re-trying due to profile or network change/shutdown event."));
}

TEST_F(Exporter, ResumesAfterADtlsCollectorClosedItsSession) {
    DtlsCollector dtls;
    useDtls(dtls.Port());
    flows.Push(makeFlow(1));
    start();
    ASSERT_TRUE(dtls.WaitForFlows(1));

    dtls.Stop(DtlsCollector::Farewell::CloseNotify);
    dtls.Start();
    flows.Push(makeFlow(2));
    ASSERT_TRUE(dtls.WaitForFlows(2));
    // The first record's session ended before a check confirmed it, so it goes again.
    EXPECT_THAT(setIds(dtls), ElementsAre(2, 269, 272, 2, 269, 272, 272));
    EXPECT_THAT(received(dtls), ElementsAre(1, 1, 2));
    EXPECT_TRUE(log.Has("Shutdown sent by server"));
}

TEST_F(Exporter, ResendsWhatADeadDtlsCollectorsHostRefused) {
    DtlsCollector dtls;
    useDtls(dtls.Port());
    flows.Push(makeFlow(1));
    start(4);
    ASSERT_TRUE(dtls.WaitForFlows(1));

    dtls.Stop(DtlsCollector::Farewell::None);
    flows.Push(makeFlow(2));
    flows.Push(makeFlow(3));
    ASSERT_TRUE(log.WaitFor("SSL_connect failed"));
    EXPECT_EQ(replay.Size(), 3U);
    EXPECT_EQ(exporter->GetExporterState(), CExporter::EXPORTER_EXPORTING);

    dtls.Start();
    ASSERT_TRUE(dtls.WaitForFlows(4));
    EXPECT_THAT(received(dtls), ElementsAre(1, 1, 2, 3));
}

// The flow queue holds a few seconds of records; what arrives while the exporter waits between attempts is kept, and
// goes out in order once the collector is back.
TEST_F(Exporter, KeepsWhatArrivesWhileItRetriesAndTellsTheAgentWhenItIsBack) {
    DtlsCollector dtls;
    dtls.Stop(DtlsCollector::Farewell::None);
    useDtls(dtls.Port());
    start();
    ASSERT_TRUE(log.WaitFor("Will retry in"));
    for (const uint64_t number : range(1, 3 * flows.Capacity())) {
        ASSERT_NO_FATAL_FAILURE(push(flows, makeFlow(number)));
    }
    EXPECT_EQ(registrar.Connections(), 0);

    dtls.Start();
    ASSERT_TRUE(dtls.WaitForFlows(3 * flows.Capacity(), 30s));
    EXPECT_EQ(received(dtls), range(1, 3 * flows.Capacity()));
    EXPECT_EQ(registrar.Connections(), 1);
}

TEST_F(Exporter, StopEndsAHandshakeAndItsRetries) {
    const UniqueFd silent = ServerSocket(SOCK_DGRAM, "127.0.0.1");
    useDtls(LocalPort(silent));
    start();
    ASSERT_EQ(Waker().Wait(silent.Get(), POLLIN, 20s), Waker::Result::Ready);
    EXPECT_EQ(exporter->GetExporterState(), CExporter::EXPORTER_STOPPED);
    expectPromptStop();
    EXPECT_EQ(log.Count("SSL_connect failed"), 1U);
}

TEST_F(Exporter, StopEndsALookupAtASilentNameServer) {
    const UniqueFd silent = ServerSocket(SOCK_DGRAM, "127.0.0.1", 53);
    profile.host = "collector.test";
    start();
    ASSERT_EQ(Waker().Wait(silent.Get(), POLLIN, 20s), Waker::Result::Ready);
    expectPromptStop();
}

TEST_F(Exporter, KnowsWhichNetworksTheCollectionModeCovers) {
    const auto coveringModes = [&] {
        std::vector<std::string> modes;
        for (const char* mode : {"off", "trusted", "untrusted", "all"}) {
            profile.mode = mode;
            deploy();
            if (CExporter::isFlowCollectionAllowed()) {
                modes.emplace_back(mode);
            }
        }
        return modes;
    };
    EXPECT_THAT(coveringModes(), ElementsAre("all"));

    VpnPublisher vpn;
    CPYXTND& monitor = CPYXTND::GetInstance();
    ASSERT_EQ(monitor.Start(), LV_SUCCESS);
    for (const bool trusted : {true, false}) {
        vpn.SetTrusted(trusted);
        EXPECT_TRUE(WaitUntil([&] { return monitor.GetNetworkType() == (trusted ? TND_TRUSTED : TND_UNTRUSTED); }));
        EXPECT_THAT(coveringModes(), ElementsAre(trusted ? "trusted" : "untrusted", "all"));
    }
    monitor.Stop();
}

// A check that closes the session costs the collector a handshake, so it comes once a minute, unless the window is full
// or holds records sent again after a lost session.
TEST(DeliveryWindow, AsksAClosingCollectorOnceAMinuteUnlessFullOrResent) {
    const struct {
        bool byClosing;
        bool resent;
        size_t records;
        std::chrono::seconds after;
    } cases[] = {
        {false, false, 1, 3s}, {true, false, 1, 60s}, {true, false, DeliveryWindow::kMostRecords, 0s},
        {true, true, 1, 3s},   {false, true, 1, 3s},
    };
    SteppedClock clock;
    clock.frozen = true;
    for (const auto& [byClosing, resent, records, after] : cases) {
        DeliveredRows delivered;
        DeliveryWindow window(delivered, clock);
        window.SetChecked(true, byClosing);
        if (resent) {
            window.Written(std::vector{makeFlow(1)});
            window.TakeUnconfirmed();
        }
        const Clock::TimePoint written = clock.Now();
        window.Written(std::vector<std::shared_ptr<PYXFlowObject>>(records, makeFlow(2)));
        EXPECT_EQ(window.CheckTime() - written, after) << byClosing << resent << records;
        window.Confirm();
        window.Written(std::vector{makeFlow(3)});
        EXPECT_EQ(window.CheckTime() - clock.Now(), byClosing ? 60s : 3s) << "after the answer";
    }
}

// Whichever bound comes first: the records, or the bytes of records with long arguments. What is beyond it stays in the
// queue, and the oldest leave first.
TEST(Backlog, TakesFromTheQueueUpToItsBound) {
    for (const size_t padding : {size_t{0}, size_t{8000}}) {
        FlowQueue flows(20'000);
        for (const uint64_t number : range(1, 12'000)) {
            flows.Push(makeFlow(number, padding));
        }
        Backlog backlog;
        backlog.TakeFrom(flows);
        EXPECT_TRUE(backlog.IsFull());
        const size_t kept = padding == 0 ? Backlog::kMostRecords : Backlog::kMostBytes / padding;
        EXPECT_LE(backlog.Size(), kept) << padding;
        EXPECT_GE(backlog.Size(), kept * 3 / 4) << padding;
        EXPECT_EQ(backlog.Size() + flows.Size(), 12'000U);

        EXPECT_EQ(backlog.Take()->sourcePort, 1U);
        EXPECT_FALSE(backlog.IsFull());
        backlog.TakeFrom(flows);
        EXPECT_EQ(backlog.TakeAll().back()->sourcePort, 12'000U - flows.Size());
        EXPECT_TRUE(backlog.IsEmpty());
    }
}

TEST(RecordBatch, DerivesItsThresholdFromTheRecordSize) {
    const struct {
        bool force;
        uint32_t bytes;
        uint8_t records;
        size_t batched;
        uint32_t threshold;
    } cases[] = {
        {false, 1000, 0, 0, 5}, {true, 1, 2, 0, 5},     {false, 1280, 2, 0, 10}, {false, 3000, 1, 1, 5},
        {true, 3000, 1, 1, 2},  {false, 3000, 1, 3, 3}, {true, 7000, 1, 0, 5},
    };
    FlowQueue flows(1);
    ReplayQueue replay(1);
    Backlog backlog;
    CIPFIXConverter converter;
    for (const auto& [force, bytes, records, batched, threshold] : cases) {
        RecordBatch batch(flows, replay, backlog, converter);
        for (const uint64_t number : range(1, batched)) {
            batch.Add(makeFlow(number));
        }
        batch.adjustBatchCapacity(force, bytes, records);
        EXPECT_EQ(batch.Threshold(), threshold) << bytes << " bytes, " << batched << " batched";
    }
}

} // namespace
