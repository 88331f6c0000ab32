#pragma once

#include <memory>
#include <string>

#include "vpn/Agent/InterModuleState.h"

// Plays the VPN agent on the real channel. Each change is written and then posted, and throws when that fails. The
// segment, its lock and the events go with the object.
class VpnPublisher {
public:
    VpnPublisher();
    ~VpnPublisher();

    // The network is accessible, and trusted or not.
    void SetTrusted(bool trusted);
    void SetTunnel(VPN_TUNNEL_STATE state, const std::string& ipv4 = "0.0.0.0", const std::string& ipv6 = "::");

    // For any other change: write through the one, then call the other.
    CInterModuleVPNStateReaderWriter& Writer() { return *m_writer; }
    void Post();

private:
    std::unique_ptr<CInterModuleVPNStateReaderWriter> m_writer;
    std::unique_ptr<CInterProcessSync> m_events;
};
