/*
 * Keeps the interface list current and answers address lookups from it. Start registers with the
 * network monitor, scans once on the caller's thread and then starts the refresh thread; after
 * that the monitor's callbacks merely set an event, and that thread does the scanning. Lookups
 * share the list with it under m_listMutex, while m_stateMutex covers only Start and Stop. Callers
 * of GetInterfaceList receive copies, so the policy never touches the stored entries.
 */
#include "Common/NetworkInterfaceManager.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "Common/PYXProfile.h"
#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/Links.h"

namespace {

constexpr size_t kMaxIPv6Addresses = 50;

// An IPv6 socket that talks IPv4 shows its address in mapped form, which the entry then learns.
bool holdsIPv6(InterfaceInfo& entry, const std::string& address, const std::optional<std::string>& mappedIPv4) {
    if (std::find(entry.ipv6List.begin(), entry.ipv6List.end(), address) != entry.ipv6List.end()) {
        return true;
    }
    // An empty optional equals no string, so an address that is not in mapped form ends here.
    if (entry.ipv4 != mappedIPv4) {
        return false;
    }
    // A full list only stops the entry from learning; the address still counts as held. The caller
    // must hold m_listMutex, since this changes the entry.
    if (entry.ipv6List.size() < kMaxIPv6Addresses) {
        entry.ipv6List.push_back(address);
    }
    return true;
}

} // namespace

CNetworkInterfaceManager& CNetworkInterfaceManager::GetInstance() {
    static CNetworkInterfaceManager manager;
    return manager;
}

LV_STATUSCODE CNetworkInterfaceManager::Start(InterfaceQueue& queue) {
    const std::lock_guard lock(m_stateMutex);
    if (m_refreshThread.joinable()) {
        return LV_ALREADY_RUNNING;
    }
    m_queue = &queue;
    // Drops a request left from an earlier run. It has to come before the registration, or it
    // could wipe out a fresh one.
    m_refreshEvent.Reset();
    // Before the scan, so that a change during it is not missed.
    if (const LV_STATUSCODE status = m_monitor.RegisterForNetworkChange(this); status != LV_SUCCESS) {
        LOG_ERROR("Failed to register for the network change events with TND");
        return status;
    }
    m_networkType = m_monitor.GetNetworkType();
    // Runs before the thread exists, so the two cannot scan at once. A failed scan is logged and
    // does not make Start fail.
    refresh();
    try {
        m_refreshThread = std::thread([this] { refreshOnRequest(); });
    } catch (const std::system_error& error) {
        LOG_ERROR("Caught exception: %s", error.what());
        m_monitor.DeRegisterForNetworkChange(this);
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

// Deregisters before it ends the thread. The join happens with m_stateMutex held, so calling Start
// or Stop from the refresh thread would deadlock.
void CNetworkInterfaceManager::Stop() {
    const std::lock_guard lock(m_stateMutex);
    if (m_refreshThread.joinable()) {
        m_monitor.DeRegisterForNetworkChange(this);
        m_stopEvent.Set();
        m_refreshThread.join();
    }
}

// However many requests arrive during a scan, they lead to one more.
void CNetworkInterfaceManager::refreshOnRequest() {
    // The result is the index of the event that was set, so m_stopEvent must stay first in the
    // array: 0 ends the loop.
    while (WaitForMultipleObjects(std::array{&m_stopEvent, &m_refreshEvent}, false, INFINITE) != 0) {
        refresh();
    }
}

// Exceptions stop here because one that left the refresh thread would end the process, and one
// that left Start would skip its cleanup.
void CNetworkInterfaceManager::refresh() {
    try {
        if (refreshInterfaceListThread() != LV_SUCCESS) {
            LOG_ERROR("refreshInterfaceListThread failed");
        }
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
    }
}

std::vector<InterfaceInfo> CNetworkInterfaceManager::GetInterfaceList() const {
    std::vector<InterfaceInfo> seen;
    {
        const std::lock_guard lock(m_listMutex);
        std::copy_if(m_interfaces.begin(), m_interfaces.end(), std::back_inserter(seen),
                     [](const InterfaceInfo& entry) { return entry.missedScans == 0; });
    }
    // Done after the lock is released, so lookups do not wait while the policy is fetched and
    // applied.
    applyPolicy(seen);
    return seen;
}

void CNetworkInterfaceManager::applyPolicy(std::vector<InterfaceInfo>& copies) {
    if (copies.empty()) {
        return;
    }
    const CDataCollectionPolicy policy = CPYXProfile::GetInstance().GetCurrentDataCollectionPolicy();
    for (InterfaceInfo& copy : copies) {
        copy.ApplyDataCollectionPolicy(policy);
    }
}

LV_STATUSCODE CNetworkInterfaceManager::GetInterfaceUID(const std::string& address, bool isIPv4, uint32_t& uid) {
    std::optional<std::string> mappedIPv4;
    if (std::string ipv4; !isIPv4 && PYXUtils::CheckIPv4Mapped(address, ipv4)) {
        mappedIPv4 = std::move(ipv4);
    }
    uid = 0;
    uint16_t latestOrder = 0;
    const std::lock_guard lock(m_listMutex);
    for (InterfaceInfo& entry : m_interfaces) {
        // Several entries may hold one address, and the highest order ID wins: of 3 and 7, the
        // entry with 7 gives the UID. The address test stands first so that holdsIPv6 runs for
        // every entry and each match can learn the mapped address, even one that loses on order.
        if ((isIPv4 ? entry.ipv4 == address : holdsIPv6(entry, address, mappedIPv4)) && entry.orderId > latestOrder) {
            latestOrder = entry.orderId;
            uid = entry.uid;
        }
    }
    return latestOrder != 0 ? LV_SUCCESS : LV_NOT_FOUND;
}

// Entries that the last scan missed count as well, as long as they are in the list.
bool CNetworkInterfaceManager::IsLocalIPv4Address(const std::string& address) const {
    const std::lock_guard lock(m_listMutex);
    return std::any_of(m_interfaces.begin(), m_interfaces.end(),
                       [&](const InterfaceInfo& entry) { return entry.ipv4 == address; });
}

bool CNetworkInterfaceManager::IsBroadcastAddress(const std::string& address) const {
    const std::lock_guard lock(m_listMutex);
    // An interface whose broadcast address equals its own address does not make that address a
    // broadcast.
    return std::any_of(
               m_interfaces.begin(), m_interfaces.end(),
               [&](const InterfaceInfo& entry) { return entry.broadcast == address && entry.ipv4 != address; }) ||
           PYXUtils::CheckBroadcast(address);
}

// Reads the links anew instead of using the list, so it works without Start. The SSID is returned
// without the data-collection policy applied.
LV_STATUSCODE CNetworkInterfaceManager::GetCurrentSSID(std::string& ssid) {
    ssid.clear();
    for (const Link& link : ReadLinks().value_or(std::vector<Link>())) {
        if (link.kind == Link::Kind::WiFi && ssid.empty()) {
            ssid = ReadSsid(link).value_or("");
        }
    }
    return ssid.empty() ? LV_FAILURE : LV_SUCCESS;
}

LV_STATUSCODE CNetworkInterfaceManager::RegisterForInterfaceChange(IPYXInterfaceChangeObserver* observer) {
    return m_observers.Connect(observer);
}

LV_STATUSCODE CNetworkInterfaceManager::DeRegisterForInterfaceChange(IPYXInterfaceChangeObserver* observer) {
    return m_observers.Disconnect(observer);
}

void CNetworkInterfaceManager::OnNetworkTypeChange() {
    LOG_INFO("CNetworkInterfaceManager::OnNetworkTypeChange - Interface change signal received");
    m_refreshEvent.Set();
}

void CNetworkInterfaceManager::OnTNDStateChange() {
    // Stored before the scan is requested, so that OnVPNStateChange compares with the new type.
    m_networkType = m_monitor.GetNetworkType();
    OnNetworkTypeChange();
}

// Asks for a scan only when the tunnel is disconnected on a trusted network; other states are
// ignored here.
void CNetworkInterfaceManager::OnVPNStateChange(const VPNSharedState& state) {
    if (state.tunnelState == STATE_DISCONNECTED && m_networkType == TND_TRUSTED) {
        OnNetworkTypeChange();
    }
}
