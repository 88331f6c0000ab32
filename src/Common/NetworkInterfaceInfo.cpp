/*
 * Caches a DNS suffix for the addresses of links that are up and not loopback, and answers lookups
 * from that map. A full refresh empties the map first; a lookup that misses may start a partial
 * one, which only adds, and still returns LV_NOT_FOUND itself. The mutex is recursive because
 * GetDNSSuffix holds it while the refresh takes it again.
 */
#include "Common/NetworkInterfaceInfo.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Common/PYXUtils.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/ResolverStore.h"

namespace {

// Every flow that the remote side began misses, so a miss must soon stop costing anything.
constexpr uint32_t kMaxRefreshesAfterMisses = 5;
constexpr std::chrono::seconds kMinRefreshInterval(2);

constexpr size_t kMaxSuffix = 255;

// Empty when the interface has no service.
std::string createMacOsXServiceIdCopy(const ResolverStore& store, const std::string& name) {
    constexpr std::string_view kPrefix = ResolverStore::kSetupPrefix;
    constexpr std::string_view kSuffix = ResolverStore::kInterfaceSuffix;
    for (const std::string& key : store.Keys(kPrefix, kSuffix)) {
        if (store.Value(key) == name) {
            return key.substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
        }
    }
    return {};
}

std::vector<std::string> createMacOsXDnsKeyCopy(const ResolverStore& store, const std::string& name) {
    if (name == "Global") {
        return {std::string(ResolverStore::kGlobalDnsKey)};
    }
    const std::string service = std::string(ResolverStore::kStatePrefix) + createMacOsXServiceIdCopy(store, name) + "/";
    return store.Keys(service, ResolverStore::kDnsSuffix);
}

// An interface without any matching key gets an empty suffix and success. With several keys the
// value of the last one stands.
LV_STATUSCODE getDnsConfiguration(const ResolverStore& store, const std::string& name, std::string& suffix) {
    suffix.clear();
    for (const std::string& key : createMacOsXDnsKeyCopy(store, name)) {
        suffix = store.Value(key);
    }
    // The lambda takes unsigned char on purpose: where char is signed, a byte such as 0xC3 would
    // be negative and pass as ASCII.
    if (suffix.size() > kMaxSuffix ||
        !std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return c < 0x80; })) {
        LOG_INFO("CFStringGetCString : failed to fetch dns suffix.");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

} // namespace

CNetworkInterfaceInfo& CNetworkInterfaceInfo::GetInstance() {
    static CNetworkInterfaceInfo instance;
    return instance;
}

CNetworkInterfaceInfo::CNetworkInterfaceInfo(Clock& clock) : m_clock(clock) {
    if (PopulateDNSSuffix(true) != LV_SUCCESS) {
        LOG_ERROR(" Failed to populate DNS cache");
    }
}

LV_STATUSCODE CNetworkInterfaceInfo::PopulateDNSSuffix(bool full) {
    const std::lock_guard lock(m_mutex);
    if (full) {
        m_suffixes.clear();
        // Set before the links are read, so even a full refresh that fails, and leaves the map
        // empty, holds off the next attempt for the minimum interval.
        m_lastRefresh = m_clock.Now();
        m_refreshCount = 0;
    }
    std::optional<std::vector<Link>> links = ReadLinks();
    // Taken before anything is logged, since a later call may overwrite errno.
    if (!links) {
        const std::error_code error(errno, std::generic_category());
        LOG_INFO("ioctl SIOCGIFCONF error # %d and error string %s.", error.value(), error.message().c_str());
        return LV_UNEXPECTED;
    }
    std::erase_if(*links, [](const Link& link) { return !link.up || link.loopback; });
    const ResolverStore store(*links);
    for (const Link& link : *links) {
        std::string suffix;
        const LV_STATUSCODE status = getDnsConfiguration(store, link.name, suffix);
        for (const LinkAddress& address : link.addresses) {
            if (status == LV_SUCCESS) {
                // An address already in the map keeps its suffix. A partial refresh thus never
                // updates a known address, and of two links with the same address the first one
                // counts.
                m_suffixes.try_emplace(address.text, suffix);
            } else {
                LOG_INFO("Failed to get DNS sufix for interface %s with ip address %s.", link.name.c_str(),
                         address.text.c_str());
            }
        }
    }
    return LV_SUCCESS;
}

LV_STATUSCODE CNetworkInterfaceInfo::GetDNSSuffix(const std::string& address, std::string& suffix) {
    std::string ipv4;
    const bool mapped = PYXUtils::CheckIPv4Mapped(address, ipv4);
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_suffixes.find(mapped ? ipv4 : address); found != m_suffixes.end()) {
        suffix = found->second;
        return LV_SUCCESS;
    }
    if (!mapped) {
        refreshAfterMiss();
    }
    return LV_NOT_FOUND;
}

// Needs m_mutex held. With misses arriving steadily after a full refresh at 0 s, and scans that
// take no time, it reads the links at 2, 4, 6, 8 and 10 s and then no more until the next full
// refresh. A failed attempt counts too.
void CNetworkInterfaceInfo::refreshAfterMiss() {
    if (m_refreshCount < kMaxRefreshesAfterMisses && m_clock.Now() - m_lastRefresh >= kMinRefreshInterval) {
        PopulateDNSSuffix(false);
        m_lastRefresh = m_clock.Now();
        ++m_refreshCount;
    }
}
