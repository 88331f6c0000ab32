#pragma once

#include "Agent/IPFIX/Converter.h"
#include "Agent/IPFIX/Templates.h"
#include "Common/Clock.h"
#include "Platform/Runtime/LossTally.h"

// Builds IPFIX messages (RFC 7011). The exporter owns it and calls it on its own thread only.
class CIPFIXConverter final : public IConverter {
public:
    explicit CIPFIXConverter(Clock& clock = Clock::System()) : m_clock(clock) {}
    ~CIPFIXConverter() override;

    LV_STATUSCODE GetAggregatedFlowObjectStream(std::span<uint8_t> buffer, size_t softLimit, FlowQueue& batch,
                                                uint32_t count, size_t& written) override;
    LV_STATUSCODE GetTemplatesStream(std::span<uint8_t> buffer, size_t& written) override;
    LV_STATUSCODE GetEndpointIdentityStream(std::span<uint8_t> buffer, size_t& written) override;
    LV_STATUSCODE GetInterfaceInfoStream(std::span<uint8_t> buffer, size_t& written,
                                         const InterfaceInfo& info) override;

    size_t GetWaitingCount() const override { return m_flows.waiting.size(); }
    FlowList TakeWaitingRecords() override { return std::exchange(m_flows.waiting, {}); }
    const FlowList& GetLastMessageRecords() const override { return m_flows.written; }
    FlowList TakeDroppedRecords() override { return std::exchange(m_droppedRecords, {}); }

private:
    void takeFromBatch(FlowQueue& batch, uint32_t count);
    void appendFlowSet(const CTQFlowPerFlowDataTemplate& family, std::span<uint8_t> buffer, size_t softLimit,
                       size_t& written);
    void dropOldest(bool ipv6);
    void reportDropped(uint64_t count) const;
    const std::string& flowUdid();
    LV_STATUSCODE writeHeader(std::span<uint8_t> buffer, size_t length) const;

    Clock& m_clock;
    const CTQFlowPerFlowDataTemplateIPv4 m_ipv4Template;
    const CTQFlowPerFlowDataTemplateIPv6 m_ipv6Template;
    FlowBacklog m_flows;
    bool m_ipv4Leads = true;
    std::string m_flowUdid;
    LossTally m_dropped;
    std::shared_ptr<PYXFlowObject> m_lastDropped;
    FlowList m_droppedRecords;
};
