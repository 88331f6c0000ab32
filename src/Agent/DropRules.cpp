#include "Agent/DropRules.h"

#include <array>

#include "Common/NetworkInterfaceManager.h"
#include "Common/PYXProfile.h"
#include "Common/PYXUtils.h"

std::optional<DROP_REASON> FindDropReason(const APP_FLOW& datagram) {
    const std::string destination = PYXUtils::GetFlowDestinationAddress(datagram);
    const std::string source = PYXUtils::GetFlowSourceAddress(datagram);
    const uint32_t family = datagram.family == kFamilyIPv4 ? kFamilyIPv4 : kFamilyIPv6;
    const CPYXProfile& profile = CPYXProfile::GetInstance();
    const CNetworkInterfaceManager& interfaces = CNetworkInterfaceManager::GetInstance();

    if (!profile.GetBroadcast() &&
        (interfaces.IsBroadcastAddress(destination) || interfaces.IsBroadcastAddress(source))) {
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
