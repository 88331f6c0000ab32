#include "Agent/IPFIX/IPFIXConverter.h"

#include <cinttypes>

#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/DeviceInfo.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint16_t kVersion = 10;
constexpr uint32_t kObservationDomain = 127;
constexpr uint16_t kTemplateSetId = 2;
constexpr size_t kHeaderSize = IPFIX_PCKT_HDR::kSize;

// It counts messages, where RFC 7011 counts data records; collectors may rely on that.
uint32_t nextSequenceNumber() {
    static uint32_t next = 1;
    return next++;
}

// The length of a message is a 16-bit number.
std::span<uint8_t> usablePart(std::span<uint8_t> buffer) {
    return buffer.first(std::min<size_t>(buffer.size(), UINT16_MAX));
}

ByteWriter writerAfterHeader(std::span<uint8_t> buffer) {
    ByteWriter out(usablePart(buffer));
    out.Reserve(kHeaderSize);
    return out;
}

} // namespace

CIPFIXConverter::~CIPFIXConverter() {
    reportDropped(m_dropped.Take());
}

LV_STATUSCODE CIPFIXConverter::GetTemplatesStream(std::span<uint8_t> buffer, size_t& written) {
    written = 0;
    ByteWriter out = writerAfterHeader(buffer);
    const LV_STATUSCODE status = PackSet(out, kTemplateSetId, [&] {
        CTQFlowEndpointIdentityTemplate().Serialize(out);
        m_ipv4Template.Serialize(out);
        m_ipv6Template.Serialize(out);
        CTQFlowInterfaceInfoTemplate().Serialize(out);
    });
    if (status != LV_SUCCESS) {
        return status;
    }
    written = out.Written();
    return writeHeader(buffer, written);
}

LV_STATUSCODE CIPFIXConverter::GetEndpointIdentityStream(std::span<uint8_t> buffer, size_t& written) {
    ENDPOINT_IDENTITY identity;
    getEndpointIdentity(identity);

    ByteWriter out = writerAfterHeader(buffer);
    const LV_STATUSCODE status = CTQFlowEndpointIdentityTemplate().GetEndpointIdentityStream(out, identity);
    if (status != LV_SUCCESS) {
        LOG_ERROR("CIPFIXConverter::GetEndpointIdentityStream failed to fetch endpoint identity data");
    }
    written = out.Written();
    if (writeHeader(buffer, written) != LV_SUCCESS) {
        LOG_ERROR("CIPFIXConverter::GetEndpointIdentityStream failed to serialize packet header.");
    }
    return status;
}

LV_STATUSCODE CIPFIXConverter::GetInterfaceInfoStream(std::span<uint8_t> buffer, size_t& written,
                                                      const InterfaceInfo& info) {
    std::string udid;
    if (CDeviceInfo::GetUDID(udid) != LV_SUCCESS) {
        LOG_ERROR("Failed to extract UDID.");
        udid = kInvalidUdid;
    }

    ByteWriter out = writerAfterHeader(buffer);
    const LV_STATUSCODE status = CTQFlowInterfaceInfoTemplate().GetInterfaceInfoStream(out, info, udid);
    if (status != LV_SUCCESS) {
        LOG_ERROR("CIPFIXConverter::GetInterfaceInfoStream failed to fetch interface data stream");
    }
    written = out.Written();
    if (writeHeader(buffer, written) != LV_SUCCESS) {
        LOG_ERROR("CIPFIXConverter::GetInterfaceInfoStream failed to serialize packet header.");
    }
    return status;
}

LV_STATUSCODE CIPFIXConverter::GetAggregatedFlowObjectStream(std::span<uint8_t> buffer, size_t softLimit,
                                                             FlowQueue& batch, uint32_t count, size_t& written) {
    written = 0;
    m_flows.written.clear();
    if (buffer.size() < kHeaderSize) {
        return LV_BUFFER_TOO_SMALL;
    }
    takeFromBatch(batch, count);

    // Only the leading family can send a record that is larger than the soft limit, so they take turns.
    std::array<const CTQFlowPerFlowDataTemplate*, 2> families{&m_ipv4Template, &m_ipv6Template};
    if (!std::exchange(m_ipv4Leads, !m_ipv4Leads)) {
        std::swap(families[0], families[1]);
    }
    written = kHeaderSize;
    for (const CTQFlowPerFlowDataTemplate* family : families) {
        appendFlowSet(*family, usablePart(buffer), softLimit, written);
    }
    reportDropped(m_dropped.TakeIfDue(m_clock.Now()));
    return written == kHeaderSize ? LV_SUCCESS : writeHeader(buffer, written);
}

void CIPFIXConverter::takeFromBatch(FlowQueue& batch, uint32_t count) {
    std::shared_ptr<PYXFlowObject> flow;
    while (batch.Front(flow) == LV_SUCCESS) {
        if (flow != nullptr) {
            if (m_flows.CountOf(flow->isIPv6 != 0) >= count) {
                return;
            }
            m_flows.waiting.push_back(std::move(flow));
        }
        batch.Pop(flow);
    }
}

void CIPFIXConverter::appendFlowSet(const CTQFlowPerFlowDataTemplate& family, std::span<uint8_t> buffer,
                                    size_t softLimit, size_t& written) {
    if (m_flows.CountOf(family.IsIPv6()) == 0 || written >= softLimit) {
        return;
    }
    const bool isFirstSet = written == kHeaderSize;
    const size_t end = isFirstSet ? buffer.size() : std::min(buffer.size(), softLimit);
    size_t setSize = 0;
    family.GetMultipleObjectStream(buffer.first(end).subspan(written), softLimit - written, m_flows, flowUdid(),
                                   setSize);
    written += setSize;
    if (isFirstSet && setSize == 0) {
        dropOldest(family.IsIPv6());
    }
}

void CIPFIXConverter::dropOldest(bool ipv6) {
    const auto oldest = m_flows.OldestOf(ipv6);
    m_lastDropped = std::move(*oldest);
    m_droppedRecords.push_back(m_lastDropped);
    m_flows.waiting.erase(oldest);
    m_dropped.Add();
}

// Every flow of a process with too many modules is too large, hence the tally.
void CIPFIXConverter::reportDropped(uint64_t count) const {
    if (count > 0) {
        LOG_ERROR("Dropped %" PRIu64 " flow record(s) too large for an IPFIX message, the last of process %s (pid %u)",
                  count, m_lastDropped->processName.c_str(), m_lastDropped->pid);
    }
}

// The answer never changes, so neither the lookup nor its failure is repeated for every record.
const std::string& CIPFIXConverter::flowUdid() {
    if (m_flowUdid.empty() && CDeviceInfo::GetUDID(m_flowUdid) != LV_SUCCESS) {
        LOG_ERROR(
            "CTQFlowPerFlowDataTemplateIPv4::GetObjectStream failed to extract UDID from endpoint. Using invalid UDID");
        m_flowUdid = kInvalidUdid;
    }
    return m_flowUdid;
}

LV_STATUSCODE CIPFIXConverter::writeHeader(std::span<uint8_t> buffer, size_t length) const {
    ByteWriter out(buffer);
    return IPFIX_PCKT_HDR(length, nextSequenceNumber(), kObservationDomain, m_clock.EpochSeconds(), kVersion)
        .Serialize(out);
}
