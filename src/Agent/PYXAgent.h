#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "Agent/ExportStatus.h"
#include "Agent/PlatformFramework/PlatformFramework.h"
#include "Agent/ProcessCache.h"
#include "Agent/RecordQueues.h"
#include "Agent/StateLock.h"
#include "Common/ObserverList.h"
#include "Common/PYXProfile.h"
#include "Common/PYXTND.h"
#include "Platform/Runtime/LossTally.h"

class CCacheEngine;
class CExporter;
class CPhoneHomeStats;
class CPYXContextManager;
class IFileMonitor;

// Starts and stops every component, turns datagrams into queued records, and decides from the profile and the network
// whether flows are collected and whether they may be exported. main() owns it. Public operations are for any thread
// unless their interface says otherwise.
class CPYXAgent final : public IPYXNetworkChangeObserver, public IExportStatusRegistrar, public IFlowConsumer {
public:
    // Usage statistics are kept only outside service mode.
    CPYXAgent(IPlatformFramework& framework, bool serviceMode);
    ~CPYXAgent();

    // Runs the agent on the calling thread, the main thread, until SignalShutdown or a failed start-up. Once only.
    LV_STATUSCODE MainThreadProc();

    void SignalShutdown() { m_events[EVENT_SHUTDOWN].Set(); }
    void OnConsoleUserChange() { m_events[EVENT_CONSOLE_USER].Set(); }
    // As a change of the profile's file does.
    void ReadProfileAgain() { m_events[EVENT_PROFILE].Set(); }
    void PrintInternalStates();

    // Unlike the agent's own decision, this takes a VPN for a trusted network and an unknown one for neither kind.
    static bool IsFlowCollectionAllowed();

    void OnVPNStateChange(const VPNSharedState& state) override;
    void OnTNDStateChange() override { m_events[EVENT_TRUST].Set(); }
    void OnNetworkTypeChange() override { m_events[EVENT_NETWORK].Set(); }

    LV_STATUSCODE RegisterForExportStatusChange(IExportStatusObserver* observer) override;
    LV_STATUSCODE DeRegisterForExportStatusChange(IExportStatusObserver* observer) override;
    bool GetCurrentExportStatus() const override { return m_monitor.GetNetworkType() == TND_TRUSTED; }
    void OnExporterConnected() override { m_events[EVENT_EXPORTER].Set(); }

    void OnFlowUpdate(const APP_FLOW& datagram, const FLOW_FACTS* facts) override;
    void OnPidUpdate(const PYX_PID_INFO& datagram) override;
    void OnDatagramsHandled() override;
    void OnReview() override;
    LV_STATUSCODE ResumeFlowCollection() override;

private:
    // In the order of their priority.
    enum Event : uint32_t {
        EVENT_SHUTDOWN,
        EVENT_PROFILE,
        EVENT_TRUST,
        EVENT_VPN,
        EVENT_NETWORK,
        EVENT_PROVIDERS,
        EVENT_EXPORTER,
        EVENT_CONSOLE_USER,
        EVENT_COUNT,
    };

    static constexpr uint32_t kQueueCapacity = 100;

    // PYXAgent.cpp
    LV_STATUSCODE startUp();
    LV_STATUSCODE startConsumers();
    void runMainLoop();
    void onProfileEvent();
    void onTrustEvent();
    void onVpnEvent();
    void onNetworkEvent();
    void onProvidersEvent();
    void onExporterEvent();
    void NotifyExportStatus();
    void NotifyVPNSharedState();
    void doCleanUp();

    // PYXAgentCollection.cpp
    LV_STATUSCODE processStateProfileChanged();
    void processProfileOrTNDStateChanged();
    void processProvidersStateChanged();
    LV_STATUSCODE initializeExporter();
    void UpdateFlowCollection();
    LV_STATUSCODE StartFlowCollection();
    void StopFlowCollection();
    void forwardNetworkChange();

    // PYXAgentIntake.cpp
    void queueFlow(const std::shared_ptr<PYXFlowObject>& flow);
    LV_STATUSCODE pushWhenThereIsRoom(const std::shared_ptr<PYXFlowObject>& flow);
    void stopCollectionIfExporterIsDown();
    static void reportDroppedFlows(uint64_t count);

    IPlatformFramework& m_framework;
    CPYXTND& m_monitor = CPYXTND::GetInstance();
    const bool m_serviceMode;
    const uint32_t m_ownPid;
    std::array<boost_ext::condition_event, EVENT_COUNT> m_events;
    FlowQueue m_flowQueue{kQueueCapacity};
    InterfaceQueue m_interfaceQueue{kQueueCapacity};
    ReplayQueue m_replayQueue{kQueueCapacity};
    DeliveredRows m_deliveredRows;
    ObserverList<IExportStatusObserver> m_observers;
    std::unique_ptr<IFileMonitor> m_profileMonitor;

    // The main thread changes these, and the policies, under the exclusive lock; other threads read them under the
    // shared one.
    StateLock m_stateLock;
    bool m_collectionEnabled = false; // Under m_collectionMutex as well.
    bool m_providersActive = false;   // Likewise.
    uint32_t m_reportInterval = CPYXProfile::kNoLimit;
    COLLECTION_MODE m_lastMode = UNKNOWN;
    TNDState m_lastNetworkType = TND_UNKNOWN;
    std::unique_ptr<CPYXContextManager> m_contextManager; // Nothing creates one yet.
    std::unique_ptr<CCacheEngine> m_cacheEngine;
    std::unique_ptr<CExporter> m_exporter;

    // The main, listener and re-initialise threads all start and stop collection. Taken after the state lock.
    std::recursive_mutex m_collectionMutex;
    bool m_started = false;
    std::atomic<bool> m_reprocessPending = false; // A full queue has stopped collection.

    std::mutex m_vpnMutex;
    const std::unique_ptr<VPNSharedState> m_vpnState;

    // Listener thread only.
    ProcessCache m_processes;
    std::unique_ptr<CPhoneHomeStats> m_statistics;
    bool m_queueStalled = false;
    LossTally m_droppedFlows;
};
