#pragma once

#include <memory>
#include <span>

#include "vpn/Agent/InterProcessSync.h"
#include "vpn/Agent/VPNSharedState.h"

class CSharedMemory;

// The VPN agent's record in its shared-memory segment. One thread at a time.
class CInterModuleVPNStateReaderWriter {
public:
    CInterModuleVPNStateReaderWriter(bool& ok, MODULE_ID module);

    // The publisher takes the segment with it.
    virtual ~CInterModuleVPNStateReaderWriter();

    // Leaves `state` alone when it fails, as it does while the segment is not open.
    bool GetCurrentState(VPNSharedState& state);

    // Publisher only. The interface change and the user session change each last until the next write. Nobody is woken:
    // that takes CInterProcessSync::SignalAll.
    bool SetNetworkState(VPN_NETWORK_STATE state);
    bool SetNetworkInterfaceChange(NETWORK_INTERFACE_CHANGE change);
    bool SetUserSessionChange(uint32_t change);
    bool SetVpnConfig(std::span<const uint8_t, VPNSharedState::kConfigSize> config);
    bool SetTndNetworkType(TND_NETWORK_TYPE type);

protected:
    // For a subscriber, which decides when to open its segment again.
    bool IsOpen() const { return m_open; }
    bool IsReplaced() const;
    bool openSegment();

private:
    bool publish(NETWORK_INTERFACE_CHANGE interfaceChange = NIFCHANGE_NONE, uint32_t userSessionChange = 0);

    const MODULE_ID m_module;
    std::unique_ptr<CSharedMemory> m_segment;
    bool m_open = false;
    VPNSharedState m_record;
};
