#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Agent/Exporter/Backlog.h"
#include "Agent/Exporter/BatchPace.h"
#include "Agent/Exporter/DeliveryWindow.h"
#include "Agent/Exporter/Exporter.h"
#include "Agent/Exporter/ExporterTransport.h"
#include "Agent/Exporter/RecordBatch.h"
#include "Agent/Exporter/Throttle.h"
#include "Common/Clock.h"
#include "Common/OnPremPYXProfile.h"
#include "Platform/Runtime/LossTally.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/System/Waker.h"

// Exports to the collector that the profile names, over UDP or DTLS. While it waits on its collector, the live records
// that arrive wait in its backlog. Once export is no longer allowed, and at shutdown, what it has taken goes back to
// the queues, which the cache engine stores, and so do the records that a lost session may have taken with it. The
// public operations only wake the exporter's thread, which runs all the private ones.
class COnPremExporter final : public CExporter, public LVRuntime::NetworkMonitor::INetworkChangeObserver {
public:
    // Throws std::system_error when the process is out of descriptors.
    COnPremExporter(IExportStatusRegistrar& registrar, FlowQueue& flows, ReplayQueue& replay, DeliveredRows& delivered,
                    InterfaceQueue& interfaces, uint32_t templateIntervalMinutes, Clock& clock = Clock::System());
    ~COnPremExporter() override { Stop(); }

    void OnExportStatusChange(EXPORTER_STATUS status) override;
    void OnVPNSharedStateChange(const VPNSharedState& state) override;
    void OnProfileStateChanged() override;

    // The network monitor's, on its thread. Only the routes matter here: a change of them wakes the thread.
    void OnInterfaceChange(LVRuntime::NetworkMonitor::INTERFACE_CHANGE /*change*/) override {}
    void OnNetworkStateChange(LVRuntime::NetworkMonitor::NETWORK_STATE /*state*/) override {}
    void OnRoutingChange() override { m_routingChangeEvent.Set(); }

    // Sends the records already taken, throttle or not, and leaves the rest in the queues.
    LV_STATUSCODE Stop() override;

private:
    // The way to the collector: Down until an event makes us connect, Broken until m_repairTime.
    enum class Link { Down, Broken, Up };

    // How long a collector has to answer a session check before its session counts as lost.
    static const std::chrono::milliseconds kCheckLimit;
    static const std::chrono::milliseconds kRenegotiationLimit;

    // OnPremExporter.cpp: the thread, its events and its schedule.
    LV_STATUSCODE threadproc() override;
    LV_STATUSCODE mainThreadProc();
    LV_STATUSCODE runLoop();
    uint32_t waitForWork();
    Clock::TimePoint nextSendPass(Clock::TimePoint now);
    size_t gatheringLimit() const;
    Clock::TimePoint nextTemplateRefresh() const;
    void flushNow();
    void onProfileChange();
    void onExportStatus();
    void onRoutingChange();
    LV_STATUSCODE processProfileChange();
    LV_STATUSCODE loadProfileSettings();
    void loadPacing();
    void stopExport();

    // OnPremExporterCollector.cpp: reaching the collector.
    bool canSend() const { return m_exportAllowed && m_link == Link::Up; }
    bool isReadyNow() const;
    bool isReady();
    void setConnectedState();
    LV_STATUSCODE setCollectorAddress(const CollectorSettings& collector);
    LV_STATUSCODE resolveCollector(ExporterState stateMeanwhile = EXPORTER_STOPPED);
    void chooseTransport();
    LV_STATUSCODE connectTransport();
    LV_STATUSCODE retryConnection();
    uint32_t pauseBeforeRetry(std::chrono::milliseconds pause);
    LV_STATUSCODE sendToCollector(ByteView message, bool cacheable);
    static LV_STATUSCODE handleSend(LV_STATUSCODE status, uint32_t bytes);
    void breakLink();
    void repairLink();
    void followRoute();
    bool waitsOnCollector() const { return m_exportAllowed && m_link == Link::Broken; }
    void keepArrivals();
    void handBackAll();
    void handBackEverything();
    std::chrono::milliseconds checkLimit() const;
    void confirmDelivery(std::chrono::milliseconds limit, bool wakeable);

    // OnPremExporterMessages.cpp: what is sent.
    LV_STATUSCODE notifyChangeToCollector();
    void refreshTemplates();
    LV_STATUSCODE sendTemplates();
    LV_STATUSCODE sendEndpointIdentityData();
    LV_STATUSCODE sendInterfaceInfo(const InterfaceInfo& info, bool cacheable);
    LV_STATUSCODE sendAllInterfaceInfo();
    void sendPass();
    bool deliverInterface(const InterfaceInfo& info);
    void sendQueuedInterfaces();
    void fillBatch();
    bool isThrottling() const { return m_throttle.HasLimit() && !m_replayQueue.IsEmpty(); }
    void sendFlowMessage(bool throttled);

    Clock& m_clock;
    std::mutex m_notificationMutex; // Makes each notification, with its flag and events, one step to the thread.
    boost_ext::condition_event m_profileChangeEvent;
    boost_ext::condition_event m_exportStatusEvent;
    boost_ext::condition_event m_routingChangeEvent;
    boost_ext::condition_event m_retryWakeEvent;
    Waker m_stopWaker; // For the transports, which wait on descriptors.

    const std::unique_ptr<IConverter> m_converter;
    Backlog m_backlog;
    RecordBatch m_batch;
    BatchPace m_pace;
    Throttle m_throttle;
    std::chrono::milliseconds m_aggregationInterval{};
    Clock::TimePoint m_flushTime; // When the records that wait go out, even if they make no full batch.
    bool m_resting = false;       // The flush time passed with nothing to send.
    Clock::TimePoint m_templateTime;

    CollectorSettings m_collector;
    std::unique_ptr<IExporterTransport> m_transport;
    Link m_link = Link::Down;
    bool m_announced = false; // The collector has the templates, without which it can read nothing else.
    Clock::TimePoint m_repairTime;
    std::chrono::milliseconds m_repairPause{};
    LossTally m_sendFailures;
    LossTally m_routeLosses; // Of a UDP collector that we were sending to.
    DeliveryWindow m_window;
    std::deque<Bytes> m_cachedMessages; // Announcements built while they could not be sent.
};
