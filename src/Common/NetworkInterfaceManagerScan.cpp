#include <algorithm>
#include <array>
#include <tuple>

#include "Common/NetworkInterfaceManager.h"
#include "Common/PYXUtils.h"
#include "Common/PersistedState.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/Links.h"

namespace {

constexpr uint8_t kMaxMissedScans = 5;

CPersistedState counterFile() {
    return {PYXUtils::GetDataDirectory(), "PersistedData.dat", false};
}

INTERFACE_TYPE typeOf(Link::Kind kind) {
    switch (kind) {
    case Link::Kind::Ethernet:
        return INTERFACE_TYPE_ETHERNET;
    case Link::Kind::WiFi:
        return INTERFACE_TYPE_WIFI;
    case Link::Kind::Tunnel:
        return INTERFACE_TYPE_TUNNEL;
    default:
        return INTERFACE_TYPE_OTHER;
    }
}

// Trust that comes with a connected tunnel belongs to the tunnel alone.
const char* trustText(bool isTunnel, TNDState networkType, VPN_TUNNEL_STATE tunnelState) {
    if (networkType == TND_UNKNOWN) {
        return "Unknown";
    }
    return isTunnel || (networkType != TND_UNTRUSTED && tunnelState != STATE_CONNECTED) ? "Trusted" : "Untrusted";
}

InterfaceInfo identityOf(const Link& link, TNDState networkType, VPN_TUNNEL_STATE tunnelState) {
    const bool isTunnel = link.kind == Link::Kind::Tunnel;
    InterfaceInfo record;
    record.index = link.index;
    record.type = typeOf(link.kind);
    record.name = link.name;
    record.mac = isTunnel ? "" : link.mac;
    if (const auto ssid = link.kind == Link::Kind::WiFi ? ReadSsid(link) : std::nullopt) {
        record.details.push_back(std::string(InterfaceInfo::kSsidPrefix) + *ssid);
    }
    record.details.push_back(std::string(InterfaceInfo::kStatePrefix) + trustText(isTunnel, networkType, tunnelState));
    record.present = true;
    return record;
}

// One record for each address.
std::vector<InterfaceInfo> recordsOf(const std::vector<Link>& links, TNDState networkType,
                                     VPN_TUNNEL_STATE tunnelState) {
    std::vector<InterfaceInfo> records;
    for (const Link& link : links) {
        if (link.kind == Link::Kind::Other) {
            continue;
        }
        const InterfaceInfo identity = identityOf(link, networkType, tunnelState);
        for (const LinkAddress& address : link.addresses) {
            if (address.isIPv4) {
                InterfaceInfo& record = records.emplace_back(identity);
                record.ipv4 = address.text;
                record.broadcast = address.broadcast;
            } else if (!address.IsLinkLocalIPv6()) {
                records.emplace_back(identity).ipv6List = {address.text};
            }
        }
    }
    return records;
}

bool haveSameIdentity(const InterfaceInfo& a, const InterfaceInfo& b) {
    return std::tie(a.index, a.type, a.name, a.mac, a.details) == std::tie(b.index, b.type, b.name, b.mac, b.details);
}

} // namespace

// Only updateList keeps the lookups waiting: the kernel, the disk and the profile are consulted before and after.
LV_STATUSCODE CNetworkInterfaceManager::refreshInterfaceListThread() {
    // Once only: after a failed save the file would hand out numbers that are taken.
    if (!m_savedUid) {
        loadPersistedUID();
    }
    const std::optional<std::vector<Link>> links = ReadLinks();
    if (!links) {
        return LV_FAILURE;
    }
    std::vector<InterfaceInfo> added =
        updateList(recordsOf(*links, m_monitor.GetNetworkType(), m_monitor.GetTunnelState()));
    savePersistedUID();
    applyPolicy(added);
    for (InterfaceInfo& record : added) {
        // One that finds the queue full reaches the collector with the next full list.
        m_queue->Push(std::make_shared<InterfaceInfo>(std::move(record)));
    }
    return LV_SUCCESS;
}

// Returns the records that brought a new identity.
std::vector<InterfaceInfo> CNetworkInterfaceManager::updateList(std::vector<InterfaceInfo> scanned) {
    std::vector<InterfaceInfo> added;
    const std::lock_guard lock(m_listMutex);
    for (InterfaceInfo& record : scanned) {
        if (merge(record)) {
            added.push_back(std::move(record));
        }
    }
    ageList();
    return added;
}

bool CNetworkInterfaceManager::merge(InterfaceInfo& record) {
    std::optional<uint32_t> knownUid;
    for (InterfaceInfo& entry : m_interfaces) {
        if (!haveSameIdentity(entry, record)) {
            continue;
        }
        knownUid = entry.uid;
        // An IPv4 entry is still the same after a lookup has taught it the mapped form of its address.
        if (entry.ipv4 == record.ipv4 && (record.ipv6List.empty() || entry.ipv6List == record.ipv6List)) {
            entry.present = true;
            entry.broadcast = record.broadcast;
            if (std::exchange(entry.missedScans, 0) != 0) {
                entry.orderId = ++m_orderCounter;
            }
            return false;
        }
    }
    record.orderId = ++m_orderCounter;
    record.uid = knownUid ? *knownUid : nextUid();
    m_interfaces.push_back(record);
    return !knownUid;
}

// A flow whose address no interface holds carries UID 0, so no interface may have it when the counter wraps.
uint16_t CNetworkInterfaceManager::nextUid() {
    if (++m_uidCounter == 0) {
        ++m_uidCounter;
    }
    return m_uidCounter;
}

// An entry stays for a few scans, since flows on its address may still be reported.
void CNetworkInterfaceManager::ageList() {
    for (InterfaceInfo& entry : m_interfaces) {
        if (!std::exchange(entry.present, false)) {
            ++entry.missedScans;
        }
    }
    std::erase_if(m_interfaces, [](const InterfaceInfo& entry) { return entry.missedScans > kMaxMissedScans; });
}

void CNetworkInterfaceManager::loadPersistedUID() {
    std::array<uint8_t, sizeof m_uidCounter> bytes{};
    if (counterFile().readData(bytes) == LV_SUCCESS) {
        ByteReader(bytes).Read(m_uidCounter);
    } else {
        LOG_ERROR("Read from Persisted State failed.");
    }
    m_savedUid = m_uidCounter;
}

void CNetworkInterfaceManager::savePersistedUID() {
    std::array<uint8_t, sizeof m_uidCounter> bytes{};
    ByteWriter(bytes).Write(m_uidCounter);
    if (m_savedUid != m_uidCounter && counterFile().writeData(bytes) == LV_SUCCESS) {
        m_savedUid = m_uidCounter;
    }
}
