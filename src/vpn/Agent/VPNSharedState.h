#pragma once

#include <cstddef>
#include <cstdint>

enum VPN_NETWORK_STATE : uint32_t {
    NES_NO_NETWORK_INTERFACE = 1,
    NES_NO_PUBLIC_INTERFACE = 2,
    NES_NO_DNS_CONNECTIVITY = 4,
    NES_CAPTIVE_PORTAL_DETECTED = 8,
    NES_AUTH_PROXY_DETECTED = 16,
    NES_NETWORK_ACCESSIBLE = 32,
    NES_SECURE_GATEWAY_ACCESSIBLE = 64,
};

enum NETWORK_INTERFACE_CHANGE : uint32_t {
    NIFCHANGE_NONE = 0,
    NIFCHANGE_INTF_DOWN = 1,
    NIFCHANGE_INTF_UP = 2,
    NIFCHANGE_VPN_INTF_DOWN = 3,
    NIFCHANGE_VPN_INTF_UP = 4,
};

enum TND_NETWORK_TYPE : uint32_t { NT_TRUSTED = 0, NT_UNTRUSTED = 1, NT_UNDEFINED = 2 };

enum VPN_TUNNEL_STATE : uint32_t {
    STATE_CONNECTING = 0,
    STATE_CONNECTED = 1,
    STATE_RECONNECTING = 2,
    STATE_DISCONNECTING = 3,
    STATE_DISCONNECTED = 4,
    STATE_PAUSING = 5,
    STATE_PAUSED = 6,
    STATE_AUTHENTICATING = 7,
    STATE_SSOPOLLING = 8,
    STATE_UNDEFINED = 9,
};

// The record that the VPN agent publishes in shared memory, byte for byte. Another program writes it, so an enum field
// may hold any number. It is large: copy it only when it has changed.
struct VPNSharedState {
    static constexpr size_t kConfigOffset = 16;
    static constexpr size_t kConfigSize = 158990;

    VPN_NETWORK_STATE networkState = NES_NO_NETWORK_INTERFACE;
    NETWORK_INTERFACE_CHANGE interfaceChange = NIFCHANGE_NONE;
    uint32_t userSessionChange = 0;
    TND_NETWORK_TYPE tndNetworkType = NT_UNDEFINED;

    // The VPN configuration. Only the VPN agent knows what its words and its opaque bytes mean.
    VPN_TUNNEL_STATE tunnelState = STATE_DISCONNECTED;
    uint32_t configWord1 = 5;
    uint8_t opaque1[47552]{};
    uint8_t ipv4Address[4]{};
    uint32_t configWord2 = 5;
    uint8_t opaque2[110124]{};
    uint8_t ipv6Address[16]{};
    uint8_t opaque3[1282]{};

    uint8_t padding[2]{};
};

static_assert(sizeof(VPNSharedState) == 159008);
static_assert(offsetof(VPNSharedState, tunnelState) == VPNSharedState::kConfigOffset);
static_assert(offsetof(VPNSharedState, ipv4Address) == 47576);
static_assert(offsetof(VPNSharedState, ipv6Address) == 157708);
static_assert(offsetof(VPNSharedState, padding) == VPNSharedState::kConfigOffset + VPNSharedState::kConfigSize);

// How a value is shown in the log. Both are empty for a number outside the enum.
struct VPNStateLabel {
    const char* name = ""; // "NES_NO_DNS_CONNECTIVITY"
    const char* text = ""; // "No DNS"
};

VPNStateLabel LabelOf(VPN_NETWORK_STATE value);
VPNStateLabel LabelOf(NETWORK_INTERFACE_CHANGE value);
VPNStateLabel LabelOf(TND_NETWORK_TYPE value);
VPNStateLabel LabelOf(VPN_TUNNEL_STATE value);
