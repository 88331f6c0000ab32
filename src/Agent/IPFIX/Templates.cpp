#include "Agent/IPFIX/Templates.h"

#include "Common/InterfaceInfo.h"
#include "Platform/Runtime/BuildSettings.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr TemplateField kIdentityFields[] = {
    {FID_HOST_NAME, kVariableLength},   {FID_UDID, kUdidSize},
    {FID_OS_NAME, kVariableLength},     {FID_OS_VERSION, kVariableLength},
    {FID_OS_EDITION, kVariableLength},  {FID_MANUFACTURER, kVariableLength},
    {FID_SYSTEM_TYPE, kVariableLength}, {FID_AGENT_VERSION, kVariableLength},
};

constexpr TemplateField kInterfaceFields[] = {
    {FID_UDID, kUdidSize},
    {FID_INTERFACE_UID, 4},
    {FID_INTERFACE_INDEX, 4},
    {FID_INTERFACE_TYPE, 1},
    {FID_INTERFACE_NAME, kVariableLength},
    {FID_INTERFACE_DETAILS, kVariableLength},
    {FID_INTERFACE_MAC, kVariableLength},
};

// Our numbers begin far above those that IANA has assigned.
bool isOurs(const TemplateField& field) {
    return field.id >= FID_UDID;
}

LV_STATUSCODE getEndpointIdentityStream(ByteWriter& out, uint16_t templateId, const ENDPOINT_IDENTITY& identity) {
    return PackSet(out, templateId, [&] {
        PackText(out, identity.hostName);
        PackUdid(out, identity.udid);
        PackText(out, identity.osName);
        PackText(out, identity.osVersion);
        PackText(out, identity.osEdition);
        PackText(out, identity.manufacturer);
        PackText(out, identity.systemType);
        PackText(out, identity.buildVersion);
    });
}

LV_STATUSCODE getInterfaceInfoStream(ByteWriter& out, uint16_t templateId, const InterfaceInfo& info,
                                     std::string_view udid) {
    return PackSet(out, templateId, [&] {
        PackUdid(out, udid);
        PACK(out, info.uid, info.index, info.type);
        PackText(out, info.name);
        PackListField(out, {FID_OCTET_ITEM, kVariableLength, info.details});
        PackText(out, info.mac);
    });
}

} // namespace

LV_STATUSCODE IIPFIXTemplate::Serialize(ByteWriter& out) const {
    ByteWriter record(out.Reserve(GetTemplateRecordLength()));
    IPFIX_TEMPLATE_HEADER(m_templateId, m_fields.size()).Serialize(record);
    for (const TemplateField& field : m_fields) {
        if (isOurs(field)) {
            CIPFIXFieldSpecifierKAVEX(field.id, field.length, BuildSettings::kEnterpriseNumber).Serialize(record);
        } else {
            CIPFIXFieldSpecifierIANA(field.id, field.length).Serialize(record);
        }
    }
    return StatusOf(record);
}

size_t IIPFIXTemplate::GetTemplateRecordLength() const {
    size_t length = IPFIX_TEMPLATE_HEADER::kSize;
    for (const TemplateField& field : m_fields) {
        length += isOurs(field) ? CIPFIXFieldSpecifierKAVEX::kSize : CIPFIXFieldSpecifierIANA::kSize;
    }
    return length;
}

CTQFlowEndpointIdentityTemplate::CTQFlowEndpointIdentityTemplate() : IIPFIXTemplate(269, kIdentityFields) {}

LV_STATUSCODE CTQFlowEndpointIdentityTemplate::GetEndpointIdentityStream(ByteWriter& out,
                                                                         const ENDPOINT_IDENTITY& identity) const {
    LOG_INFO("CIPFIXConverter::GetEndpointIdentityStream VIRTUAL_SUCCESS");
    return getEndpointIdentityStream(out, GetTemplateId(), identity);
}

CTQFlowInterfaceInfoTemplate::CTQFlowInterfaceInfoTemplate() : IIPFIXTemplate(266, kInterfaceFields) {}

LV_STATUSCODE CTQFlowInterfaceInfoTemplate::GetInterfaceInfoStream(ByteWriter& out, const InterfaceInfo& info,
                                                                   std::string_view udid) const {
    LOG_INFO("CIPFIXConverter::GetInterfaceInfoStream VIRTUAL_SUCCESS");
    return getInterfaceInfoStream(out, GetTemplateId(), info, udid);
}
