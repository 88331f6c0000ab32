#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Common/DataCollectionPolicy.h"
#include "Common/ProfilePolicies.h"
#include "Common/XmlObject.h"
#include "Platform/Runtime/Status.h"
#include "Platform/Runtime/TrustedServer.h"

enum COLLECTION_MODE : uint32_t {
    OFF = 0,
    TRUSTED_NETWORK_ONLY = 1,
    UNTRUSTED_NETWORK_ONLY = 2,
    ALL_NETWORKS = 3,
    UNKNOWN = 4,
};

// Whether the last load succeeded; clear before the first. It changes only together with the profile's values, never
// while a file is being read. Whoever finds it clear calls LoadProfile.
inline std::atomic<bool> ProfileValid = false;

// Runs the profile file through the receiver.
LV_STATUSCODE parseXML(IXmlObject& receiver);

// The agent's configuration. A load parses the file into a fresh object and assigns that to the process-wide one, so
// any thread may load and read. Only a fresh object, which no other thread knows, may be given XML events.
class CPYXProfile : public CXmlValueReceiver {
public:
    // As a cache size or duration: unlimited. As the IPFIX interval: none was given.
    static constexpr uint16_t kNoLimit = 999;

    static CPYXProfile& GetInstance();
    static std::string GetProfilePath();

    // Fails on a file that is missing or not well-formed, which changes no value, and on one with an invalid value,
    // which leaves the values before that one and the defaults of the rest.
    static LV_STATUSCODE LoadProfile();

    virtual bool IsCloudProfile() const = 0;

    // For a deleted file. ProfileValid, the policies, the trusted servers and the collector stay, so that the records
    // already collected still leave as the last profile said.
    virtual void ResetToDefaults();

    bool GetBroadcast() const { return get(m_settings.broadcast); }
    bool GetMulticast() const { return get(m_settings.multicast); }
    bool GetKnoxOnly() const { return get(m_settings.knoxOnly); }
    COLLECTION_MODE GetCollectionMode() const { return get(m_settings.collectionMode); }
    uint32_t GetIPFIXInterval() const { return get(m_settings.ipfixSeconds); }
    uint32_t GetAggInterval() const { return get(m_settings.aggregationMilliseconds); }
    uint32_t GetThrottleRate() const { return get(m_settings.throttleBytesPerSecond); }
    uint32_t GetTemplateReportInterval() const { return get(m_settings.templateMinutes); }
    uint16_t GetMaxSize() const { return get(m_settings.cacheMegabytes); }
    uint16_t GetMaxDuration() const { return get(m_settings.cacheDays); }
    bool HasTrustedServerList() const { return get(m_settings.hasTrustedServerList); }
    TrustedServerList GetTrustedServerList() const { return get(m_trustedServers); }

    // The troubleshooting pattern.
    std::string GetPattern() const { return get(m_settings.pattern); }
    bool IsPatternSet() const;

    // The policy for the network that the endpoint is on, or the built-in one while no valid profile can be loaded.
    // This may read the file and it copies the policy, so it is not for the path of a flow.
    CDataCollectionPolicy GetCurrentDataCollectionPolicy(bool knox = false) const;

protected:
    CPYXProfile() = default;
    CPYXProfile& operator=(const CPYXProfile& other);

    // Parses the file into this object and sets ProfileValid to the outcome.
    virtual LV_STATUSCODE InvokeParser() = 0;

    void onStart(const std::string& element) override;
    void onValue(const std::string& element, const std::string& value) override;
    void onEnd(const std::string& element) override;

    template <typename T>
    T get(const T& member) const {
        const std::lock_guard lock(m_mutex);
        return member;
    }

    mutable std::recursive_mutex m_mutex;

    bool m_valid = true; // No invalid value has been read. Every value after one is dropped.

private:
    struct Settings {
        bool broadcast = false;
        bool multicast = false;
        bool knoxOnly = false;
        bool hasTrustedServerList = false;
        COLLECTION_MODE collectionMode = OFF;
        uint32_t ipfixSeconds = kNoLimit;
        uint32_t aggregationMilliseconds = 5000;
        uint32_t throttleBytesPerSecond = 64000;
        uint32_t templateMinutes = 1440;
        uint16_t cacheMegabytes = 50;
        uint16_t cacheDays = kNoLimit;
        std::string pattern;
    };

    // These two say whether the element was theirs.
    bool readSetting(const std::string& element, const std::string& value);
    bool readNumber(const std::string& element, const std::string& value);
    void readTrustedServer(const std::string& element, const std::string& value);

    Settings m_settings;
    CProfilePolicies m_policies;
    TrustedServerList m_trustedServers;

    // Only while the file is read.
    CTrustedServer m_currentServer;
    bool m_maxSizeSeen = false;
};
