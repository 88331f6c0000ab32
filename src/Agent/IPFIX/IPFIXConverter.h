#pragma once

#include "Agent/IPFIX/Converter.h"
#include "Common/Clock.h"

// Builds IPFIX messages (RFC 7011). The exporter owns it and calls it on its own thread only.
class CIPFIXConverter final : public IConverter {
public:
    explicit CIPFIXConverter(Clock& clock = Clock::System());
    ~CIPFIXConverter() override;

    LV_STATUSCODE GetAggregatedFlowObjectStream(std::span<uint8_t> buffer, size_t softLimit, FlowQueue& batch,
                                                uint32_t count, size_t& written) override;
    LV_STATUSCODE GetTemplatesStream(std::span<uint8_t> buffer, size_t& written) override;
    LV_STATUSCODE GetEndpointIdentityStream(std::span<uint8_t> buffer, size_t& written) override;
    LV_STATUSCODE GetInterfaceInfoStream(std::span<uint8_t> buffer, size_t& written,
                                         const InterfaceInfo& info) override;

    size_t GetWaitingCount() const override { return m_waiting.size(); }
    FlowList TakeWaitingRecords() override;
    const FlowList& GetLastMessageRecords() const override { return m_lastMessage; }

private:
    FlowList m_waiting;
    FlowList m_lastMessage;
};
