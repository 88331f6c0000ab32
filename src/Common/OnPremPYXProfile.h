#pragma once

#include <cstdint>
#include <string>

#include "Common/PYXProfile.h"

struct CollectorSettings {
    std::string host;
    uint32_t port = 0;
    bool secure = false; // DTLS rather than plain UDP.

    bool operator==(const CollectorSettings&) const = default;
};

// The profile of an agent that exports to the organisation's own collector. Any thread.
class OnPremPYXProfile final : public CPYXProfile {
public:
    // The same object as CPYXProfile::GetInstance().
    static OnPremPYXProfile& GetInstance();

    OnPremPYXProfile() = default;
    OnPremPYXProfile(const OnPremPYXProfile& other);
    OnPremPYXProfile& operator=(const OnPremPYXProfile& other);

    bool IsCloudProfile() const override { return false; }

    // Always all three of one valid file: neither an invalid file nor a deleted one changes them.
    CollectorSettings GetCollectorSettings() const { return get(m_collector); }

    std::string GetCollectorIP() const { return get(m_collector.host); }
    uint32_t GetPort() const { return get(m_collector.port); }
    bool GetSecure() const { return get(m_collector.secure); }

private:
    LV_STATUSCODE InvokeParser() override;
    void onValue(const std::string& element, const std::string& value) override;

    CollectorSettings m_collector;
};
