#pragma once

#include <cstdint>

// What kind of network the endpoint is on. The numbers also select the profile's data-collection policy.
enum TNDState : uint32_t { TND_VPN = 0, TND_TRUSTED = 1, TND_UNTRUSTED = 2, TND_UNKNOWN = 3 };

class ITrustedStateChangeObserver {
public:
    virtual void OnTrustedStateChange(TNDState state) = 0;

protected:
    ~ITrustedStateChangeObserver() = default;
};
