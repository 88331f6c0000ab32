#include <sys/resource.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>

#include "Agent/PYXAgent.h"
#include "Agent/PlatformFramework/KDF.h"
#include "Agent/unix/CollectorGate.h"
#include "support/Feed.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/TestClock.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"

namespace {

using testing::Each;
using testing::ElementsAre;
using testing::SizeIs;

// What the scripted collector does, and what it has been told.
struct Script {
    PyxApiFactory Factory();

    std::atomic<int> creationsToFail = 0;
    std::atomic<int> enablesToFail = 0;
    std::atomic<int> loadsToFail = 0;
    std::atomic<int> openStatus = kPyxApiAlreadyOpen;

    std::atomic<int> creations = 0;
    std::atomic<int> loads = 0;
    std::atomic<int> closes = 0;
    std::atomic<int> intervalCalls = 0;
    std::atomic<bool> enabled = false; // These two die with the API object.
    std::atomic<uint32_t> interval = 0;
};

class ScriptedApi final : public IPyxApi {
public:
    explicit ScriptedApi(Script& script) : m_script(script) { ++script.creations; }
    ~ScriptedApi() override {
        m_script.enabled = false;
        m_script.interval = 0;
    }

    int OpenPlugin(IKdfApiCB&) override { return m_script.openStatus; }
    int ClosePlugin() override { return done(++m_script.closes); }
    bool IsKernelExtension() const override { return true; }
    int TryLoadKDF() override { return ++m_script.loads <= m_script.loadsToFail ? kPyxApiFailure : kPyxApiSuccess; }
    int EnableAppFlow(const APPFLOW_ENDPOINT&) override {
        return m_script.enablesToFail-- > 0 ? kPyxApiFailure : done(m_script.enabled = true);
    }
    int DisableAppFlow() override { return done(m_script.enabled = false); }
    int NotifyNetworkChange() override { return kPyxApiSuccess; }
    int SetFlowReportInterval(uint32_t seconds) override {
        ++m_script.intervalCalls;
        return done(m_script.interval = seconds);
    }
    int Uninitialize() override { return kPyxApiSuccess; }
    int StartEncryptedDnsHandling() override { return kPyxApiNotSupported; }

private:
    static int done(int64_t) { return kPyxApiSuccess; }

    Script& m_script;
};

PyxApiFactory Script::Factory() {
    return [this] { return creationsToFail-- > 0 ? nullptr : std::make_unique<ScriptedApi>(*this); };
}

// The real agent over the scripted collector, collecting on a trusted network with reports every 60 seconds.
class CollectorControl : public testing::Test {
protected:
    void SetUp() override {
        m_vpn.SetTrusted(true);
        deploy("all");
        m_mainThread = std::async(std::launch::async, [this] { return m_agent.MainThreadProc(); });
        ASSERT_TRUE(m_log.WaitFor("New Profile loaded.", 2));
        ASSERT_TRUE(settlesAt(true, 60));
    }

    void TearDown() override {
        m_agent.SignalShutdown();
        EXPECT_TRUE(!m_mainThread.valid() || m_mainThread.get() == LV_SUCCESS);
    }

    static void deploy(const std::string& mode) {
        WriteProfile(Element("CollectorIP", "127.0.0.1") + Element("Port", "2055") + Element("IPFIXInterval", "60") +
                     Element("CollectionMode", mode) + Element("Pattern", "192.0.2.2"));
    }

    [[nodiscard]] bool settlesAt(bool enabled, uint32_t interval) {
        return WaitUntil([&] { return m_script.enabled == enabled && m_script.interval == interval; });
    }

    LogCapture m_log;
    VpnPublisher m_vpn;
    Script m_script;
    TestClock m_clock{2000};
    CKDF m_framework{m_script.Factory(), m_clock};
    CPYXAgent m_agent{m_framework, true};
    std::future<LV_STATUSCODE> m_mainThread;
};

TEST_F(CollectorControl, ReportsAndTheirIntervalFollowModeAndTrust) {
    EXPECT_EQ(m_script.intervalCalls, 1);
    m_vpn.SetTrusted(false);
    EXPECT_TRUE(settlesAt(true, 999));
    deploy("trusted");
    EXPECT_TRUE(settlesAt(false, 999));
    EXPECT_FALSE(m_agent.IsFlowCollectionAllowed());
    m_vpn.SetTrusted(true);
    EXPECT_TRUE(settlesAt(true, 60));
    EXPECT_TRUE(m_agent.IsFlowCollectionAllowed());
    deploy("off");
    EXPECT_TRUE(settlesAt(false, 60));
    deploy("untrusted");
    EXPECT_TRUE(settlesAt(false, 999));
    m_vpn.SetTrusted(false);
    EXPECT_TRUE(settlesAt(true, 999));
}

TEST_F(CollectorControl, FailedStartClosesThePluginAndIsTriedAgainAtTheNextEvaluation) {
    m_script.enablesToFail = 1;
    deploy("off");
    ASSERT_TRUE(settlesAt(false, 60));
    deploy("all");
    ASSERT_TRUE(m_log.WaitFor("Error: unable to enable appflow service or plugin PyxPlugin1.0 with error code 1"));
    deploy("all");
    EXPECT_TRUE(settlesAt(true, 60));
    EXPECT_EQ(m_script.closes, 1);

    m_script.openStatus = 7;
    EXPECT_EQ(m_framework.DisableAppFlow(), LV_FAILURE);
    EXPECT_TRUE(m_script.enabled);
    EXPECT_TRUE(m_log.Has("Error: unable to open socket plugin PyxPlugin1.0 with error code 7"));
}

TEST_F(CollectorControl, DisruptionBringsANewCollectorAfterGrowingWaits) {
    m_script.creationsToFail = 9;
    m_script.enablesToFail = 2;
    m_framework.OnKdfDisruption();
    ASSERT_TRUE(m_log.WaitFor("unable to create instance"));
    ASSERT_TRUE(settlesAt(true, 60));
    EXPECT_THAT(m_clock.Timeouts(),
                ElementsAre(2000, 4000, 8000, 16000, 32000, 64000, 128000, 128000, 128000, 2000, 2000));

    const Feed feed;
    feed.Send(MakeFlowDatagram(1));
    EXPECT_TRUE(m_log.WaitFor("Sucessfully pushed flow"));

    m_framework.OnKdfDisruption();
    EXPECT_TRUE(WaitUntil([&] { return m_script.creations == 3 && m_script.enabled; }));
}

TEST_F(CollectorControl, RestartOfCollectionIsGivenUpAfterEightAttempts) {
    m_script.enablesToFail = 100;
    m_framework.OnKdfDisruption();
    ASSERT_TRUE(m_log.WaitFor("unable to enable appflow", 8));
    m_framework.StopReInitializeThread();
    EXPECT_THAT(m_clock.Timeouts(), testing::AllOf(SizeIs(7), Each(2000)));
}

TEST_F(CollectorControl, DisruptionsShareOneThreadWhichEndsAtShutdown) {
    m_script.creationsToFail = INT32_MAX;
    m_framework.OnKdfDisruption();
    m_framework.OnKdfDisruption();
    ASSERT_TRUE(m_log.WaitFor("unable to create instance"));
    EXPECT_EQ(m_framework.EnableAppFlow(), LV_NOT_INITIALIZED);

    m_agent.SignalShutdown();
    EXPECT_EQ(m_mainThread.get(), LV_SUCCESS);
    EXPECT_TRUE(m_log.Has("CKDF::reinitialize Shutdown event signalled."));
    EXPECT_EQ(m_log.Count("Starting thread to reload kdf"), 1U);
}

// Answers the gate's waits from a list, without waiting.
struct ScriptedClock : Clock {
    uint32_t WaitForAny(EventList, uint32_t timeoutMs) override {
        timeouts.push_back(timeoutMs);
        return results.at(timeouts.size() - 1);
    }

    std::vector<uint32_t> results;
    std::vector<uint32_t> timeouts;
};

// Nothing announces that the collector may load now, so a gate that waits for a sign would wait for ever.
TEST(CollectorGate, RetriesEveryTwoMinutesUntilTheCollectorLoads) {
    const LogCapture log;
    Script script;
    script.loadsToFail = 3;
    TestClock clock(120000);
    boost_ext::condition_event shutdown(false);
    auto gate = std::async(std::launch::async,
                           [&] { return CollectorGate(script.Factory(), shutdown, clock).monitorKdfPolicyFile(); });
    const bool opened = gate.wait_for(20s) == std::future_status::ready;
    shutdown.Set();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(gate.get());
    EXPECT_EQ(script.loads, 4);
    EXPECT_EQ(clock.Timeouts(), std::vector<uint32_t>(3, 120000));
    EXPECT_EQ(log.Count("PYXAgent_Unix::loadKDF - Failed: TryLoadKDF (error code 1)"), 3U);
}

TEST(CollectorGate, EndsAtShutdownAndGivesUpWithoutAnApi) {
    const struct {
        int loadsToFail;
        std::vector<uint32_t> waitResults;
        int loads;
    } cases[] = {
        {0, {}, 1},
        {9, {WAIT_TIMEOUT, WAIT_FAILED, 0}, 3},
        {9, {0}, 1},
    };
    for (const auto& expected : cases) {
        const LogCapture log;
        Script script;
        script.loadsToFail = expected.loadsToFail;
        ScriptedClock clock;
        clock.results = expected.waitResults;
        boost_ext::condition_event shutdown(false);
        EXPECT_TRUE(CollectorGate(script.Factory(), shutdown, clock).monitorKdfPolicyFile());
        EXPECT_EQ(script.loads, expected.loads);
        EXPECT_EQ(clock.timeouts, std::vector(expected.waitResults.size(), 120000U));
        EXPECT_EQ(log.Has("Shutdown signal received."), !expected.waitResults.empty());
    }
    boost_ext::condition_event shutdown(false);
    EXPECT_FALSE(CollectorGate([] { return nullptr; }, shutdown).monitorKdfPolicyFile());
}

// A hard limit cannot be raised again without privileges that tests lack, so this process keeps the low one.
TEST(CollectorGate, TriesAgainEveryTwoMinutesWhileTheLimitOfOpenFilesIsTooLow) {
    const rlimit low{64, 64};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const LogCapture log;
    Script script;
    ScriptedClock clock;
    clock.results = {WAIT_TIMEOUT, WAIT_TIMEOUT, 0};
    boost_ext::condition_event shutdown(false);
    EXPECT_TRUE(CollectorGate(script.Factory(), shutdown, clock).monitorKdfPolicyFile());
    EXPECT_EQ(clock.timeouts, std::vector<uint32_t>(3, 120000));
    EXPECT_EQ(log.Count("needs 256 open files: Too many open files (the limit of open files is 64)"), 3U);
    EXPECT_EQ(script.creations, 0);
}

TEST(RebuildKdf, MapsTheExitCodeOfTheScript) {
    const std::string script = kDataDirectory + "/build_lv_ko.sh";
    const struct {
        const char* ending;
        int result;
        const char* line;
    } cases[] = {
        {"exit 0", 0, "kernel module successfully"},
        {"exit 1", 1, "Please check the log"},
        {"exit 2", 0, "no need to rebuild"},
        {"kill -9 $$", 1, "due to system() failure"},
    };
    for (const auto& expected : cases) {
        const LogCapture log;
        WriteFile(script, std::string("#!/bin/sh\necho $1\n") + expected.ending);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        EXPECT_EQ(rebuildKdf(), expected.result);
        EXPECT_TRUE(log.Has(expected.line));
        EXPECT_EQ(ReadFile(kDataDirectory + "/kavex-wardline-linux64-rebuild-lv_kdf-ko.log"), "rebuild\n");
    }
}

} // namespace
