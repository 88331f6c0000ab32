#include "vpn/Agent/VPNSharedState.h"

#include <bit>
#include <span>

namespace {

// By bit number.
constexpr VPNStateLabel kNetworkStates[] = {
    {"NES_NO_NETWORK_INTERFACE", "No Network"},
    {"NES_NO_PUBLIC_INTERFACE", "No Public Interface"},
    {"NES_NO_DNS_CONNECTIVITY", "No DNS"},
    {"NES_CAPTIVE_PORTAL_DETECTED", "Captive Portal Detected"},
    {"NES_AUTH_PROXY_DETECTED", "Auth Proxy Detected"},
    {"NES_NETWORK_ACCESSIBLE", "Network Accessible"},
    {"NES_SECURE_GATEWAY_ACCESSIBLE", "Secure Gateway Accessible"},
};

constexpr VPNStateLabel kInterfaceChanges[] = {
    {"NIFCHANGE_NONE", "No Change"},
    {"NIFCHANGE_INTF_DOWN", "Interface Down"},
    {"NIFCHANGE_INTF_UP", "Interface Up"},
    {"NIFCHANGE_VPN_INTF_DOWN", "VPN Interface Down"},
    {"NIFCHANGE_VPN_INTF_UP", "VPN Interface Up"},
};

constexpr VPNStateLabel kNetworkTypes[] = {
    {"NT_TRUSTED", "Trusted"},
    {"NT_UNTRUSTED", "UnTrusted"},
    {"NT_UNDEFINED", "Unknown"},
};

constexpr VPNStateLabel kTunnelStates[] = {
    {"STATE_CONNECTING", "CONNECTING"},
    {"STATE_CONNECTED", "CONNECTED"},
    {"STATE_RECONNECTING", "RECONNECTING"},
    {"STATE_DISCONNECTING", "DISCONNECTING"},
    {"STATE_DISCONNECTED", "DISCONNECTED"},
    {"STATE_PAUSING", "PAUSING"},
    {"STATE_PAUSED", "PAUSED"},
    {"STATE_AUTHENTICATING", "AUTHENTICATING"},
    {"STATE_SSOPOLLING", "SSOPOLLING"},
    {"STATE_UNDEFINED", "UNDEFINED"},
};

VPNStateLabel entry(std::span<const VPNStateLabel> table, uint32_t index) {
    return index < table.size() ? table[index] : VPNStateLabel{};
}

} // namespace

VPNStateLabel LabelOf(VPN_NETWORK_STATE value) {
    const uint32_t bits = value;
    return std::has_single_bit(bits) ? entry(kNetworkStates, std::countr_zero(bits)) : VPNStateLabel{};
}

VPNStateLabel LabelOf(NETWORK_INTERFACE_CHANGE value) {
    return entry(kInterfaceChanges, value);
}

VPNStateLabel LabelOf(TND_NETWORK_TYPE value) {
    return entry(kNetworkTypes, value);
}

VPNStateLabel LabelOf(VPN_TUNNEL_STATE value) {
    return entry(kTunnelStates, value);
}
