#include <cinttypes>
#include <map>

#include "Agent/Exporter/Exporter.h"
#include "Agent/PYXAgent.h"
#include "Caching/CacheEngine.h"
#include "Common/OnPremPYXProfile.h"
#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"
#include "kdf/api/layer4/FeedRefusals.h"

namespace {

template <typename Value>
using Names = std::map<Value, const char*>;

const Names<TNDState> kNetworkTypes{
    {TND_VPN, "TND_VPN"},
    {TND_TRUSTED, "TND_TRUSTED"},
    {TND_UNTRUSTED, "TND_UNTRUSTED"},
    {TND_UNKNOWN, "TND_UNKNOWN"},
};
const Names<CExporter::ExporterState> kExporterStates{
    {CExporter::EXPORTER_ERROR, "EXPORTER_ERROR"},
    {CExporter::EXPORTER_EXPORTING, "EXPORTER_EXPORTING"},
    {CExporter::EXPORTER_STOPPED, "EXPORTER_STOPPED"},
    {CExporter::EXPORTER_IDLE, "EXPORTER_IDLE"},
};
const Names<COLLECTION_MODE> kCollectionModes{
    {OFF, "OFF"},
    {TRUSTED_NETWORK_ONLY, "TRUSTED_NETWORK_ONLY"},
    {UNTRUSTED_NETWORK_ONLY, "UNTRUSTED_NETWORK_ONLY"},
    {ALL_NETWORKS, "ALL_NETWORKS"},
    {UNKNOWN, "UNKNOWN"},
};

template <typename Value>
const char* nameOf(Value value, const Names<Value>& names) {
    const auto entry = names.find(value);
    return entry == names.end() ? "" : entry->second;
}

const char* onOrOff(bool on) {
    return on ? "ON" : "OFF";
}

} // namespace

void CPYXAgent::PrintInternalStates() {
    const auto vpn = std::make_unique<VPNSharedState>();
    m_monitor.GetVPNState(*vpn);
    LOG_INFO("PYX TND state %s", nameOf(m_monitor.GetNetworkType(), kNetworkTypes));
    LOG_INFO("VPN Network State = %s | NetworkInterfaceChange State = %s | VPN TND State = %s",
             LabelOf(vpn->networkState).name, LabelOf(vpn->interfaceChange).name, LabelOf(vpn->tndNetworkType).name);
    LOG_INFO("VPN Tunnel State %s | VPN ipv4 address = %s | VPN ipv6 address = %s", LabelOf(vpn->tunnelState).name,
             PYXUtils::inet_ntop(kFamilyIPv4, vpn->ipv4Address).c_str(),
             PYXUtils::inet_ntop(kFamilyIPv6, vpn->ipv6Address).c_str());
    LOG_INFO("Damaged datagrams of the flow feed ignored: %" PRIu64, FeedRefusals::InAll());

    const std::shared_lock lock(m_stateLock);
    LOG_INFO("Collection mode %s", nameOf(m_lastMode, kCollectionModes));
    if (m_cacheEngine) {
        LOG_INFO("Caching is %s", onOrOff(!m_cacheEngine->IsExporting()));
    }
    if (m_exporter) {
        LOG_INFO("Exporter State %s | Secure mode is %s | Template report interval %d",
                 nameOf(m_exporter->GetExporterState(), kExporterStates),
                 onOrOff(OnPremPYXProfile::GetInstance().GetSecure()), m_exporter->GetTemplateInterval());
    }
}
