#include <set>

#include "Agent/Exporter/OnPremExporter.h"
#include "Agent/PYXFlowObject.h"
#include "Common/InterfaceInfo.h"
#include "Common/NetworkInterfaceManager.h"
#include "Platform/Runtime/Logger.h"

LV_STATUSCODE COnPremExporter::notifyChangeToCollector() {
    const LV_STATUSCODE templates = sendTemplates();
    if (templates != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::notifyChangeToCollector failed to send template information.");
    }
    const LV_STATUSCODE identity = sendEndpointIdentityData();
    const LV_STATUSCODE interfaces = sendAllInterfaceInfo();
    return templates == LV_SUCCESS && identity == LV_SUCCESS && interfaces == LV_SUCCESS ? LV_SUCCESS : LV_FAILURE;
}

// The send pass that follows makes the announcement, and repeats it until it has gone out.
void COnPremExporter::refreshTemplates() {
    if (const Clock::TimePoint now = m_clock.Now(); now >= nextTemplateRefresh()) {
        m_announced = false;
        m_templateTime = now;
    }
}

LV_STATUSCODE COnPremExporter::sendTemplates() {
    m_announced = false;
    if (!isReady()) {
        return LV_UNEXPECTED;
    }
    MessageBuffer buffer;
    size_t size = 0;
    if (const LV_STATUSCODE status = m_converter->GetTemplatesStream(buffer, size); status != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::sendTemplates failed to extract template information.");
        return status;
    }
    const LV_STATUSCODE status = sendToCollector({buffer.data(), size}, false);
    if (status == LV_SUCCESS) {
        m_announced = true;
        LOG_INFO("OnPremExporter::sendTemplates IPFIX Templates sent out successfully.");
    } else if (status != LV_DEFERRED) {
        LOG_ERROR("OnPremExporter::sendTemplates failed to export template information.");
    }
    return status;
}

LV_STATUSCODE COnPremExporter::sendEndpointIdentityData() {
    if (!isReadyNow()) {
        return LV_UNEXPECTED;
    }
    MessageBuffer buffer;
    size_t size = 0;
    if (const LV_STATUSCODE status = m_converter->GetEndpointIdentityStream(buffer, size); status != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::sendEndpointIdentityData failed to extract endpoint data stream");
        return status;
    }
    if (sendToCollector({buffer.data(), size}, true) == LV_FAILURE) {
        LOG_ERROR("OnPremExporter::sendEndpointIdentityData failed to export endpoint information");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

// LV_INVALID_ARGUMENT for a record that fits no message; otherwise the result of sendToCollector.
LV_STATUSCODE COnPremExporter::sendInterfaceInfo(const InterfaceInfo& info, bool cacheable) {
    MessageBuffer buffer;
    size_t size = 0;
    if (m_converter->GetInterfaceInfoStream(buffer, size, info) != LV_SUCCESS) {
        LOG_ERROR("OnPremExporter::sendInterfaceInfo failed to extract interface information");
        return LV_INVALID_ARGUMENT;
    }
    const LV_STATUSCODE status = sendToCollector({buffer.data(), size}, cacheable);
    if (status == LV_FAILURE) {
        LOG_ERROR("OnPremExporter::sendInterfaceInfo failed to export interface information");
    }
    return status;
}

LV_STATUSCODE COnPremExporter::sendAllInterfaceInfo() {
    LV_STATUSCODE result = LV_SUCCESS;
    std::set<uint32_t> uids;
    for (const InterfaceInfo& info : CNetworkInterfaceManager::GetInstance().GetInterfaceList()) {
        if (!uids.insert(info.uid).second) {
            continue;
        }
        if (const LV_STATUSCODE status = sendInterfaceInfo(info, true); status != LV_SUCCESS && status != LV_DEFERRED) {
            result = LV_PARTIAL_SUCCESS;
        }
    }
    return result;
}

// One step at a time, so that no notification waits for long.
void COnPremExporter::sendPass() {
    if (m_exportAllowed && m_link == Link::Broken) {
        repairLink();
    } else if (canSend() && m_window.IsCheckDue(m_clock.Now())) {
        // Also once nothing more is waiting: the last records of a replay leave the cache only when confirmed.
        confirmDelivery(checkLimit(), true);
    } else if (!isReadyNow()) {
        return;
    } else if (!m_announced) {
        if (sendTemplates() == LV_SUCCESS) {
            sendEndpointIdentityData();
        }
        // A send that failed on the way has left the rest to the next announcement, which is not to repeat it.
        if (m_announced) {
            sendAllInterfaceInfo();
        }
    } else if (!m_cachedMessages.empty()) {
        sendToCollector(m_cachedMessages.front(), false);
        m_cachedMessages.pop_front();
    } else if (!m_interfaceQueue.IsEmpty()) {
        sendQueuedInterfaces();
    } else {
        const bool throttled = isThrottling();
        fillBatch();
        sendFlowMessage(throttled);
    }
}

// False when the record has to be offered again. It is never cached here, where a shutdown would lose it.
bool COnPremExporter::deliverInterface(const InterfaceInfo& info) {
    const LV_STATUSCODE status = sendInterfaceInfo(info, false);
    return status == LV_SUCCESS || status == LV_INVALID_ARGUMENT;
}

void COnPremExporter::sendQueuedInterfaces() {
    for (std::shared_ptr<InterfaceInfo> info; canSend() && m_interfaceQueue.Pop(info) == LV_SUCCESS;) {
        if (!deliverInterface(*info)) {
            m_interfaceQueue.PutBack(info);
        } else {
            m_window.Written(std::vector{info});
        }
    }
}

void COnPremExporter::fillBatch() {
    while (canSend() && m_batch.canAddToBatch()) {
        std::shared_ptr<PYXObject> record = m_batch.TakeRecord();
        if (!record) {
            return;
        }
        if (record->GetObjectType() == OBJECT_TYPE_FLOW) {
            m_batch.Add(std::static_pointer_cast<PYXFlowObject>(std::move(record)));
        } else if (!deliverInterface(static_cast<const InterfaceInfo&>(*record))) {
            m_batch.HandBack(record);
        } else {
            m_window.Written(std::vector{record});
        }
    }
}

void COnPremExporter::sendFlowMessage(bool throttled) {
    if (!canSend()) {
        return;
    }
    m_batch.BuildMessage();
    m_window.GivenUp(m_converter->TakeDroppedRecords());
    const Clock::TimePoint now = m_clock.Now();
    if (!m_batch.HasMessage() || (throttled && !m_throttle.Admit(m_batch.Message().size(), now))) {
        return;
    }
    if (const LV_STATUSCODE status = sendToCollector(m_batch.Message(), false); status != LV_SUCCESS) {
        if (status != LV_DEFERRED) {
            LOG_ERROR("OnPremExporter::mainThreadProc sendToCollector failed.");
        }
        return;
    }
    m_batch.MessageSent();
    m_window.Written(m_converter->GetLastMessageRecords());
    if (!m_batch.isBatchDue()) {
        m_pace.Drained(now);
    }
    // Records that are left over keep their deadline.
    if (m_batch.WaitingCount() == 0) {
        m_flushTime = now + m_aggregationInterval;
    }
}
