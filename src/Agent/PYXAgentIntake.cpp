#include <cinttypes>

#include "Agent/ContextManager/PYXContextManager.h"
#include "Agent/DropRules.h"
#include "Agent/Exporter/Exporter.h"
#include "Agent/PYXAgent.h"
#include "Agent/PYXFlowObject.h"
#include "Agent/PhoneHomeStats.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr std::chrono::seconds kWaitForRoom{1};

} // namespace

void CPYXAgent::OnFlowUpdate(const APP_FLOW& datagram, const FLOW_FACTS* facts) {
    if (datagram.pid == m_ownPid) {
        return;
    }
    // Only the whole record tells whether a dropped flow is one that is being tracked.
    const std::optional<DROP_REASON> dropReason = FindDropReason(datagram);
    if (dropReason && !CPYXProfile::GetInstance().IsPatternSet()) {
        return;
    }
    // Not under the state lock: the file is written in another module's folder, which must never hold up the main loop.
    if (!dropReason && datagram.statisticsMarker == kMarkerFinalReport && !m_serviceMode) {
        m_statistics->collectandReportStatstoPhoneHome();
    }

    const std::shared_lock lock(m_stateLock);
    const auto process = m_processes.GetProcessOfFlow(datagram, facts);
    const auto flow = std::make_shared<PYXFlowObject>(datagram, process.get());
    if (dropReason) {
        if (flow->tracked) {
            LOG_INFO("Dropping flow with id: %d as per policy because it contained - %s", flow->flowId,
                     DropReasonText(*dropReason));
        }
        return;
    }
    if (m_contextManager) {
        m_contextManager->OnFlow(flow);
    }
    if (flow->ApplyDataCollectionPolicy() && m_collectionEnabled) {
        queueFlow(flow);
    }
}

void CPYXAgent::OnPidUpdate(const PYX_PID_INFO& datagram) {
    if (datagram.pid == m_ownPid) {
        return;
    }
    const std::shared_lock lock(m_stateLock);
    const auto process = m_processes.GetProcessObject(datagram);
    if (m_contextManager) {
        m_contextManager->OnFlow(process);
    }
}

void CPYXAgent::OnDatagramsHandled() {
    m_flowQueue.Announce();
    m_processes.ExpectNewFlows();
}

// A burst of drops is told whole once it has ended, and drops that go on once a minute.
void CPYXAgent::OnReview() {
    reportDroppedFlows(m_droppedFlows.TakeWhenSettled(std::chrono::steady_clock::now()));
}

void CPYXAgent::queueFlow(const std::shared_ptr<PYXFlowObject>& flow) {
    if (pushWhenThereIsRoom(flow) == LV_SUCCESS) {
        if (flow->tracked) {
            LOG_INFO("Sucessfully pushed flow with Id: %d to exporter/cache.", flow->flowId);
        }
    } else {
        stopCollectionIfExporterIsDown();
        if (flow->tracked) {
            LOG_INFO("Dropping flow with Id: %d as Q insertion failed due to %s.", flow->flowId, "Q Full");
        }
        m_droppedFlows.Add();
    }
}

// A burst, or one slow commit of the cache, fills the short queue in milliseconds, while the socket behind this thread
// has room for seconds. So wait for a consumer that is only slow, but not again for one that has stopped. The consumers
// are woken once for the datagrams that arrived together, or now if they must make room.
LV_STATUSCODE CPYXAgent::pushWhenThereIsRoom(const std::shared_ptr<PYXFlowObject>& flow) {
    LV_STATUSCODE status = m_flowQueue.PushUnannounced(flow);
    if (status != LV_SUCCESS && !m_queueStalled) {
        m_flowQueue.Announce();
        const auto deadline = std::chrono::steady_clock::now() + kWaitForRoom;
        while (status != LV_SUCCESS && m_flowQueue.SpaceFreedEvent().TimedWait(deadline)) {
            status = m_flowQueue.Push(flow);
        }
    }
    m_queueStalled = status != LV_SUCCESS;
    return status;
}

// The state is read under the mutex, so that the exporter's connection either comes first, or finds the stop and
// ends it.
void CPYXAgent::stopCollectionIfExporterIsDown() {
    if (!m_exporter) {
        return;
    }
    const std::lock_guard lock(m_collectionMutex);
    const CExporter::ExporterState state = m_exporter->GetExporterState();
    if (m_started && (state == CExporter::EXPORTER_STOPPED || state == CExporter::EXPORTER_ERROR)) {
        LOG_ERROR("Exporter not running. Turning off flow collection.");
        m_reprocessPending = true;
        StopFlowCollection();
    }
}

void CPYXAgent::reportDroppedFlows(uint64_t count) {
    if (count > 0) {
        LOG_WARNING("Dropped %" PRIu64 " flow(s) because the flow queue was full", count);
    }
}
