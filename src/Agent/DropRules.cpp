/*
 * Judges a flow by its two addresses and gives the first reason that applies: broadcast,
 * multicast, link-local, then loopback. The profile can let the first two through, while the last
 * two are dropped whatever it says. IPv4 datagrams are tested on their address bytes, except for
 * broadcast, which is looked up among the interfaces by text. Other families go through the text
 * rules.
 */
#include "Agent/DropRules.h"

#include <array>

#include "Common/NetworkInterfaceManager.h"
#include "Common/PYXProfile.h"
#include "Common/PYXUtils.h"

namespace {

// Refers into the datagram, so it must not outlive it.
struct Endpoints {
    const FLOW_SOCKADDR& source;
    const FLOW_SOCKADDR& destination;
};

// Any initiator other than the remote one makes the local side the source.
Endpoints endpointsOf(const APP_FLOW& datagram) {
    if (datagram.initiator == kInitiatorRemote) {
        return {datagram.remote, datagram.local};
    }
    return {datagram.local, datagram.remote};
}

// The rules read from the address bytes, which every IPv4 flow has: the same answers as from the texts, without
// writing and parsing them for each flow.
bool isMulticast(const FLOW_SOCKADDR& address) {
    // The mask keeps the upper four bits, so 224 to 239 match: 239 & 0xF0 is 224, but 240 stays
    // 240.
    return (address.ipv4[0] & 0xF0) == 224;
}

bool isLinkLocal(const FLOW_SOCKADDR& address) {
    return address.ipv4[0] == 169 && address.ipv4[1] == 254;
}

bool isLoopback(const FLOW_SOCKADDR& address) {
    return address.ipv4[0] == 127;
}

bool isBroadcast(const std::string& destination, const std::string& source) {
    const CNetworkInterfaceManager& interfaces = CNetworkInterfaceManager::GetInstance();
    return interfaces.IsBroadcastAddress(destination) || interfaces.IsBroadcastAddress(source);
}

std::optional<DROP_REASON> findIPv4DropReason(const APP_FLOW& datagram) {
    const CPYXProfile& profile = CPYXProfile::GetInstance();
    const auto [source, destination] = endpointsOf(datagram);
    // The profile is asked first, so the texts are written only if broadcasts are to be dropped.
    if (!profile.GetBroadcast() &&
        isBroadcast(PYXUtils::GetFlowDestinationAddress(datagram), PYXUtils::GetFlowSourceAddress(datagram))) {
        return DROP_BROADCAST;
    }
    if (!profile.GetMulticast() && (isMulticast(destination) || isMulticast(source))) {
        return DROP_MULTICAST;
    }
    if (isLinkLocal(destination) || isLinkLocal(source)) {
        return DROP_LINK_LOCAL;
    }
    if (isLoopback(destination) || isLoopback(source)) {
        return DROP_LOOPBACK;
    }
    return std::nullopt;
}

} // namespace

std::optional<DROP_REASON> FindDropReason(const APP_FLOW& datagram) {
    if (datagram.family == kFamilyIPv4) {
        return findIPv4DropReason(datagram);
    }
    return FindDropReasonOfTexts(PYXUtils::GetFlowDestinationAddress(datagram),
                                 PYXUtils::GetFlowSourceAddress(datagram), kFamilyIPv6);
}

std::optional<DROP_REASON> FindDropReasonOfTexts(const std::string& destination, const std::string& source,
                                                 uint32_t family) {
    const CPYXProfile& profile = CPYXProfile::GetInstance();
    if (!profile.GetBroadcast() && isBroadcast(destination, source)) {
        return DROP_BROADCAST;
    }
    if (!profile.GetMulticast() &&
        (PYXUtils::CheckMulticast(destination, family) || PYXUtils::CheckMulticast(source, family))) {
        return DROP_MULTICAST;
    }
    if (PYXUtils::CheckLinkLocal(destination, family) || PYXUtils::CheckLinkLocal(source, family)) {
        return DROP_LINK_LOCAL;
    }
    if (PYXUtils::CheckLoopback(destination) || PYXUtils::CheckLoopback(source)) {
        return DROP_LOOPBACK;
    }
    return std::nullopt;
}

// The reason is the index, so the texts must follow the order of DROP_REASON: DROP_LOOPBACK is 3
// and gives the fourth. There is no range check; the caller must pass one of the enumerators.
const char* DropReasonText(DROP_REASON reason) {
    static constexpr std::array kTexts{
        "Broadcast address",
        "Multicast address",
        "Linklocal address",
        "Loopback address",
        "Destination port 0",
        "Non knox traffic",
        "Invalid protocol (Non-TCP/UDP traffic)",
        "Unknown reasons",
    };
    return kTexts[reason];
}
