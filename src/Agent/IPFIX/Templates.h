#pragma once

#include <array>

#include "Agent/IPFIX/Converter.h"
#include "Agent/IPFIX/Wire.h"
#include "Common/FieldIds.h"

struct TemplateField {
    FIELD_ID id;
    uint16_t length;
};

// The flow records on their way into a message.
struct FlowBacklog {
    size_t CountOf(bool ipv6) const;

    // The end of `waiting` when there is none.
    FlowList::iterator OldestOf(bool ipv6);

    FlowList waiting; // Both address families, oldest first.
    FlowList written;
};

// Describes one kind of data record to the collector, and writes sets of such records. It never changes, so any thread
// may use it. The writers of the other kinds give LV_NOT_IMPLEMENTED.
class IIPFIXTemplate : public ISerializable {
public:
    // Writes the template record.
    LV_STATUSCODE Serialize(ByteWriter& out) const override;

    uint16_t GetTemplateId() const { return m_templateId; }
    size_t GetTemplateRecordLength() const;

    virtual LV_STATUSCODE GetObjectStream() const { return LV_NOT_IMPLEMENTED; }

    // Writes the waiting records of its address family, oldest first, and moves them to the written ones. The first may
    // fill `room`, the others must end within `softRoom`. LV_BUFFER_TOO_SMALL says that one did not fit; the set of
    // those before it, `written` bytes, is complete all the same. No record means no set.
    virtual LV_STATUSCODE GetMultipleObjectStream(std::span<uint8_t> /*room*/, size_t /*softRoom*/,
                                                  FlowBacklog& /*flows*/, std::string_view /*udid*/,
                                                  size_t& /*written*/) const {
        return LV_NOT_IMPLEMENTED;
    }

    virtual LV_STATUSCODE GetEndpointIdentityStream(ByteWriter& /*out*/, const ENDPOINT_IDENTITY& /*identity*/) const {
        return LV_NOT_IMPLEMENTED;
    }

    virtual LV_STATUSCODE GetInterfaceInfoStream(ByteWriter& /*out*/, const InterfaceInfo& /*info*/,
                                                 std::string_view /*udid*/) const {
        return LV_NOT_IMPLEMENTED;
    }

protected:
    IIPFIXTemplate(uint16_t templateId, std::span<const TemplateField> fields)
        : m_templateId(templateId), m_fields(fields) {}

private:
    uint16_t m_templateId;
    std::span<const TemplateField> m_fields;
};

class CTQFlowEndpointIdentityTemplate final : public IIPFIXTemplate {
public:
    CTQFlowEndpointIdentityTemplate();

    LV_STATUSCODE GetEndpointIdentityStream(ByteWriter& out, const ENDPOINT_IDENTITY& identity) const override;
};

class CTQFlowInterfaceInfoTemplate final : public IIPFIXTemplate {
public:
    CTQFlowInterfaceInfoTemplate();

    LV_STATUSCODE GetInterfaceInfoStream(ByteWriter& out, const InterfaceInfo& info,
                                         std::string_view udid) const override;
};

// The two flow templates differ only in their addresses.
class CTQFlowPerFlowDataTemplate : public IIPFIXTemplate {
public:
    LV_STATUSCODE GetMultipleObjectStream(std::span<uint8_t> room, size_t softRoom, FlowBacklog& flows,
                                          std::string_view udid, size_t& written) const override;

    bool IsIPv6() const { return m_ipv6; }

protected:
    CTQFlowPerFlowDataTemplate(uint16_t templateId, bool ipv6);

private:
    bool m_ipv6;
};

class CTQFlowPerFlowDataTemplateIPv4 final : public CTQFlowPerFlowDataTemplate {
public:
    CTQFlowPerFlowDataTemplateIPv4() : CTQFlowPerFlowDataTemplate(272, false) {}
};

class CTQFlowPerFlowDataTemplateIPv6 final : public CTQFlowPerFlowDataTemplate {
public:
    CTQFlowPerFlowDataTemplateIPv6() : CTQFlowPerFlowDataTemplate(273, true) {}
};

// An address in network byte order, without its zone. Both throw std::invalid_argument for any other text.
std::array<uint8_t, 4> IPv4StringToHex(const std::string& text);
std::array<uint8_t, 16> IPv6StringToHex(const std::string& text);
