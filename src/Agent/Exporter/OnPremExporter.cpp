#include "Agent/Exporter/OnPremExporter.h"

#include <algorithm>
#include <array>

#include "Agent/IPFIX/IPFIXConverter.h"
#include "Platform/Runtime/Logger.h"

using std::chrono::milliseconds;

namespace {

// In the order of precedence.
enum WaitEntry : uint32_t {
    kStop,
    kProfileChange,
    kExportStatus,
    kRoutingChange,
    kInterfaces,
    kFlows,
    kReplay,
    kWaitEntries,
};

constexpr Clock::TimePoint kNever = Clock::TimePoint::max();

// Short enough for a stop, and long enough for a collector on the same network to answer.
constexpr std::chrono::seconds kFinalCheckLimit{2};

uint32_t timeoutUntil(Clock::TimePoint time, Clock::TimePoint now) {
    if (time == kNever) {
        return INFINITE;
    }
    return time <= now ? 0 : static_cast<uint32_t>(std::chrono::ceil<milliseconds>(time - now).count());
}

} // namespace

COnPremExporter::COnPremExporter(IExportStatusRegistrar& registrar, FlowQueue& flows, ReplayQueue& replay,
                                 DeliveredRows& delivered, InterfaceQueue& interfaces, uint32_t templateIntervalMinutes,
                                 Clock& clock)
    : CExporter("OnPremExporter", registrar, flows, replay, interfaces, templateIntervalMinutes),
      m_clock(clock),
      m_converter(std::make_unique<CIPFIXConverter>(clock)),
      m_batch(flows, replay, m_backlog, *m_converter),
      m_collector(OnPremPYXProfile::GetInstance().GetCollectorSettings()),
      m_window(delivered, clock) {
    loadPacing();
}

void COnPremExporter::OnExportStatusChange(EXPORTER_STATUS status) {
    const std::lock_guard lock(m_notificationMutex);
    m_exportAllowed = status == EXPORT_ALLOWED;
    m_exportStatusEvent.Set();
    m_retryWakeEvent.Set();
}

void COnPremExporter::OnVPNSharedStateChange(const VPNSharedState& /*state*/) {
    m_retryWakeEvent.Set();
}

void COnPremExporter::OnProfileStateChanged() {
    LOG_INFO("CExporter::OnProfileStateChanged New profile detected.");
    const std::lock_guard lock(m_notificationMutex);
    m_profileChangeEvent.Set();
    m_retryWakeEvent.Set();
}

LV_STATUSCODE COnPremExporter::Stop() {
    if (GetState() != STOPPED) {
        m_stopWaker.Wake();
    }
    return Startable::Stop();
}

LV_STATUSCODE COnPremExporter::threadproc() {
    LV_STATUSCODE status = LV_FAILURE;
    try {
        status = mainThreadProc();
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
    }
    if (status != LV_SUCCESS) {
        m_exporterState = EXPORTER_ERROR;
    }
    stopExport();
    return status;
}

LV_STATUSCODE COnPremExporter::mainThreadProc() {
    if (m_registrar.RegisterForExportStatusChange(this) != LV_SUCCESS) {
        LOG_INFO("CExporter::CExporter failed to register for TND change events.");
        return LV_FAILURE;
    }
    {
        // Nobody told us of a change between the construction and the registration.
        const std::lock_guard lock(m_notificationMutex);
        m_exportAllowed = m_registrar.GetCurrentExportStatus();
    }
    LVRuntime::NetworkMonitor::CNetworkMonitor::GetInstance().RegisterForNetworkChange(this);
    if (processProfileChange() != LV_SUCCESS) {
        LOG_WARNING("OnPremExporter::Start failed to process profile.");
    }
    if (sendAllInterfaceInfo() != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::mainThreadProc failed to send out all interface information.");
    }
    m_templateTime = m_clock.Now();
    m_flushTime = m_templateTime + m_aggregationInterval;

    if (runLoop() != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::mainThreadProc WaitForMultiple objects failed");
        return LV_FAILURE;
    }
    LOG_INFO("OnPremExporter::mainThreadProc Shutdown event received.\n");
    while (canSend() && m_batch.TakenCount() > 0) {
        sendFlowMessage(false);
    }
    if (canSend() && !m_window.IsEmpty()) {
        confirmDelivery(kFinalCheckLimit, false);
    }
    handBackEverything();
    if (const size_t unsent = m_replayQueue.Size(); unsent > 0) {
        LOG_WARNING("The exporter stops with %zu records that it could not send.", unsent);
    }
    return LV_SUCCESS;
}

LV_STATUSCODE COnPremExporter::runLoop() {
    while (true) {
        switch (waitForWork()) {
        case kStop:
            return LV_SUCCESS;
        case WAIT_FAILED:
            return LV_FAILURE;
        case kProfileChange:
            onProfileChange();
            break;
        case kExportStatus:
            onExportStatus();
            break;
        case kRoutingChange:
            onRoutingChange();
            break;
        case WAIT_TIMEOUT:
            refreshTemplates();
            sendPass();
            break;
        default:
            // A queue has changed, and with it the timeout.
            break;
        }
    }
}

// The timeout comes from what is waiting and never from the last event: a full queue signals no more, and the cache
// engine may have consumed a signal.
uint32_t COnPremExporter::waitForWork() {
    std::array<boost_ext::condition_event*, kWaitEntries> events{&stopEvent(), &m_profileChangeEvent,
                                                                 &m_exportStatusEvent, &m_routingChangeEvent};
    const EventList notifications = EventList(events).first(kInterfaces);
    const Clock::TimePoint now = m_clock.Now();
    if (!canSend()) {
        if (!waitsOnCollector()) {
            return m_clock.WaitForAny(notifications, INFINITE);
        }
        // What arrived meanwhile moves to the backlog, so that the flow queue has room for the listener.
        keepArrivals();
        const uint32_t timeout = timeoutUntil(m_repairTime, now);
        if (m_backlog.IsFull()) {
            return m_clock.WaitForAny(notifications, timeout);
        }
        events[kInterfaces] = &m_flowQueue.FilledEvent(gatheringLimit());
        return m_clock.WaitForAny(EventList(events).first(kFlows), timeout);
    }
    const uint32_t timeout =
        timeoutUntil(std::min({nextSendPass(now), nextTemplateRefresh(), m_window.CheckTime()}), now);
    if (timeout == 0) {
        return m_clock.WaitForAny(notifications, 0);
    }
    events[kInterfaces] = &m_interfaceQueue.NotEmptyEvent();
    if (m_batch.HasMessage()) {
        return m_clock.WaitForAny(EventList(events).first(kFlows), timeout);
    }
    if (m_resting) {
        events[kFlows] = &m_flowQueue.FilledEvent(1);
    } else if (m_pace.GatheredBy(now) > now) {
        events[kFlows] = &m_flowQueue.FilledEvent(gatheringLimit());
    } else {
        events[kFlows] = &m_batch.DueEvent();
    }
    events[kReplay] = &m_replayQueue.NotEmptyEvent();
    return m_clock.WaitForAny(events, timeout);
}

Clock::TimePoint COnPremExporter::nextSendPass(Clock::TimePoint now) {
    if (m_batch.WaitingCount() == 0) {
        m_resting = now >= m_flushTime;
    } else if (std::exchange(m_resting, false) && now >= m_flushTime && m_aggregationInterval.count() > 0) {
        // The schedule goes on as if we had woken up for each empty interval.
        m_flushTime += ((now - m_flushTime) / m_aggregationInterval + 1) * m_aggregationInterval;
    }
    if (isReadyNow() && (!m_announced || !m_cachedMessages.empty() || !m_interfaceQueue.IsEmpty())) {
        return now;
    }
    if (m_batch.HasMessage()) {
        return isThrottling() ? m_throttle.WindowEnd() : now;
    }
    if (m_resting) {
        return kNever;
    }
    if (const Clock::TimePoint gathered = m_pace.GatheredBy(now); gathered > now) {
        return m_flowQueue.Size() < gatheringLimit() ? gathered : now;
    }
    return m_batch.isBatchDue() ? now : m_flushTime;
}

// Gathering must not make the agent wait for room in the queue.
size_t COnPremExporter::gatheringLimit() const {
    return std::max<size_t>(m_flowQueue.Capacity() / 2, m_batch.Threshold());
}

// A collector that we are not sending to gets the templates when we begin.
Clock::TimePoint COnPremExporter::nextTemplateRefresh() const {
    return isReadyNow() ? m_templateTime + std::chrono::minutes(std::max(GetTemplateInterval(), 1U)) : kNever;
}

void COnPremExporter::flushNow() {
    m_flushTime = m_clock.Now();
    m_resting = false;
}

void COnPremExporter::onProfileChange() {
    LOG_INFO("OnPremExporter::mainThreadProc Profile change event received.");
    if (processProfileChange() == LV_BAD_COLLECTOR_SETTINGS) {
        m_exporterState = EXPORTER_ERROR;
    }
    flushNow();
}

void COnPremExporter::onExportStatus() {
    LOG_INFO("OnPremExporter::mainThreadProc Network change event received.");
    if (!m_exportAllowed) {
        // What the collector has confirmed need not be cached, and sent, again.
        if (m_link == Link::Up && !m_window.IsEmpty()) {
            confirmDelivery(checkLimit(), true);
        }
        handBackEverything();
    } else if (resolveCollector() != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::mainThreadProc failed to resolve collector.");
    } else if (notifyChangeToCollector() != LV_SUCCESS) {
        LOG_ERROR("COnPremExporter::SetCollectorAddress failed to notify collector about new config.");
    }
    flushNow();
}

LV_STATUSCODE COnPremExporter::processProfileChange() {
    if (const LV_STATUSCODE status = loadProfileSettings(); status != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::processProfileChange failed to load new profile.");
        return status;
    }
    if (setCollectorAddress(OnPremPYXProfile::GetInstance().GetCollectorSettings()) != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::processProfileChange call to setCollector failed.");
        return LV_BAD_COLLECTOR_SETTINGS;
    }
    loadPacing();
    if (isReady() && notifyChangeToCollector() != LV_SUCCESS) {
        LOG_ERROR("CExporter::processProfileChange failed to notify collector about the profile change.");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE COnPremExporter::loadProfileSettings() {
    if (const LV_STATUSCODE status = ProfileValid ? LV_SUCCESS : CPYXProfile::LoadProfile(); status != LV_SUCCESS) {
        return status;
    }
    m_templateInterval = CPYXProfile::GetInstance().GetTemplateReportInterval();
    if (m_exporterState == EXPORTER_EXPORTING || m_exporterState == EXPORTER_IDLE) {
        setConnectedState();
    }
    return LV_SUCCESS;
}

void COnPremExporter::loadPacing() {
    const CPYXProfile& profile = CPYXProfile::GetInstance();
    m_aggregationInterval = milliseconds(profile.GetAggInterval());
    m_batch.SetAggregating(m_aggregationInterval.count() > 0);
    m_throttle.SetRate(profile.GetThrottleRate());
}

void COnPremExporter::stopExport() {
    m_registrar.DeRegisterForExportStatusChange(this);
    LVRuntime::NetworkMonitor::CNetworkMonitor::GetInstance().DeRegisterForNetworkChange(this);
    if (m_transport) {
        m_transport->Disconnect();
    }
}
