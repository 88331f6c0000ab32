/*
 * Turns the elements of the profile file into settings, policies and trusted servers as the XML
 * events arrive. A value is offered to the settings, then the numbers, then the policies, and what
 * none of them claims goes to the trusted server being built, which joins the list when its
 * element ends. Most limited numbers are corrected and logged when out of range, whereas a bad
 * collection mode, aggregation interval, policy value, server port or certificate hash clears
 * m_valid. The events change members without locking, so the receiving object must not be shared
 * yet.
 */
#include "Agent/FilterEngine/Operation.h"
#include "Common/PYXProfile.h"
#include "Common/PYXUtils.h"
#include "Common/ProfileValues.h"

namespace {

// In the order of the COLLECTION_MODE values 0 to 3. UNKNOWN has no keyword, so a file can't ask
// for it.
constexpr std::array<std::string_view, 4> kCollectionModes{"off", "trusted", "untrusted", "all"};

// 1024 bits are 128 bytes. The fallback of 500 Kbps thus becomes 64000 bytes per second, the same
// as the default in Settings.
constexpr uint32_t kBytesPerKilobit = 128;
constexpr uint32_t kMaxAggregationSeconds = 600;

// A number that is corrected rather than refused. In a message, %d stands for the value that is used instead.
struct Limits {
    // UINT16_MAX where the setting is a uint16_t. For the cache size, "400" becomes the maximum of
    // 300, but "70000" becomes the fallback of 50.
    uint32_t largestNumber; // Anything above it counts as no number.
    uint32_t fallback;
    uint32_t minimum;
    uint32_t maximum;
    // Lets 0 through unchanged although it lies below the minimum. Without it, 0 is raised to the
    // minimum.
    bool allowsZero;
    std::string_view notANumber;
    std::string_view tooSmall;
    std::string_view tooLarge;
};

constexpr Limits kIpfixSeconds{
    .largestNumber = UINT32_MAX,
    .fallback = 60,
    .minimum = 60,
    .maximum = 360,
    .allowsZero = true,
    .notANumber = "PYXProfileValidation: invalid IPFIX timer value. Setting it to Default ie %d seconds.",
    .tooSmall =
        "Given IPFIX timer value is less than the minimum limit, so setting the timer value to the minimum i.e %d "
        "seconds.",
    .tooLarge =
        "Given IPFIX timer value is greater than the maximum limit, so setting the timer value to the maximum i.e %d "
        "seconds.",
};

constexpr Limits kThrottleKbps{
    .largestNumber = UINT32_MAX,
    .fallback = 500,
    .minimum = 12,
    .maximum = 2048,
    .allowsZero = true,
    .notANumber = "PYXProfileValidation: invalid Throttle rate. Setting Throttling to Default Rate.",
    .tooSmall =
        "Given Throttle rate is less than the minimum limit, so setting the throttle rate to the minimum i.e %d Kbps.",
    .tooLarge =
        "Given Throttle rate is greater than the maximum limit, so setting the throttle rate to the maximum i.e %d "
        "Kbps.",
};

constexpr Limits kTemplateMinutes{
    .largestNumber = UINT32_MAX,
    .fallback = 1440,
    .minimum = 5,
    .maximum = 1440,
    .allowsZero = false,
    .notANumber = "PYXProfileValidation: Invalid Template Report interval. Setting interval to Default ie 1440 mins.",
    .tooSmall =
        "Given Template Report interval is less than the minimum limit, so setting the Template Report interval to the "
        "minimum i.e %d mins.",
    .tooLarge =
        "Given Template Report interval is greater than the maximum limit, so setting the Template Report interval to "
        "the maximum i.e %d mins.",
};

constexpr Limits kCacheMegabytes{
    .largestNumber = UINT16_MAX,
    .fallback = 50,
    .minimum = 10,
    .maximum = 300,
    .allowsZero = false,
    .notANumber = "PYXProfileValidation: invalid Cache Size control. Setting it to Default size.",
    .tooSmall =
        "Given Cache size control is less than the minimum limit, so setting the cache size to the minimum i.e %d MB.",
    .tooLarge =
        "Given Cache size control is greater than the maximum limit, so setting the cache size to the maximum i.e %d "
        "MB.",
};

// The fallback lies outside the range on purpose of meaning "unlimited": text that is no number
// gives kNoLimit, while a literal "999" is above the maximum and gives 30 days.
constexpr Limits kCacheDays{
    .largestNumber = UINT16_MAX,
    .fallback = CPYXProfile::kNoLimit,
    .minimum = 1,
    .maximum = 30,
    .allowsZero = false,
    .notANumber = "PYXProfileValidation: invalid Cache duration control. Disabling this feature.",
    .tooSmall =
        "Given Cache duration control is less than the minimum limit, so setting the cache duration to the minimum i.e "
        "%d days.",
    .tooLarge =
        "Given Cache duration control is greater than the maximum limit, so setting the cache duration to the maximum "
        "i.e %d days.",
};

// Only the first %d is filled in, and a message without one is logged as it stands. The finished
// line goes through "%s" so that it is not itself taken for a format.
uint32_t substitute(uint32_t replacement, LOGLEVEL level, std::string_view message) {
    std::string line(message);
    if (const size_t at = line.find("%d"); at != std::string::npos) {
        line.replace(at, 2, std::to_string(replacement));
    }
    LOG_VALUE(level, "%s", line.c_str());
    return replacement;
}

// Never fails, so the caller leaves m_valid alone. For the throttle rate, "abc" gives 500, "5000"
// gives 2048, "5" gives 12 and "0" stays 0. The check for no number must come first, since such a
// value gets the fallback and not the maximum.
uint32_t readLimited(const std::string& value, const Limits& limits) {
    uint32_t number = 0;
    if (PYXUtils::StringToUInt32(value, number) != LV_SUCCESS || number > limits.largestNumber) {
        return substitute(limits.fallback, LOGLEVEL_ERROR, limits.notANumber);
    }
    if (number > limits.maximum) {
        return substitute(limits.maximum, LOGLEVEL_INFO, limits.tooLarge);
    }
    if (number < limits.minimum && !(number == 0 && limits.allowsZero)) {
        return substitute(limits.minimum, LOGLEVEL_INFO, limits.tooSmall);
    }
    return number;
}

bool readAggregationInterval(const std::string& value, uint32_t& milliseconds) {
    uint32_t seconds = 0;
    if (PYXUtils::StringToUInt32(value, seconds) != LV_SUCCESS) {
        LOG_VALUE(LOGLEVEL_ERROR, "PYXProfileValidation: invalid timeout value ");
        return false;
    }
    // Limited before it is multiplied, so the product is at most 600000 and can't overflow. There
    // is no lower limit: "0" gives 0 milliseconds.
    milliseconds = std::min(seconds, kMaxAggregationSeconds) * 1000;
    if (seconds >= kMaxAggregationSeconds) {
        LOG_VALUE(LOGLEVEL_INFO,
                  "Given Aggregation Time out value is greater than the maximum limit, so setting the time out value "
                  "to the maximum i.e %u milliseconds.",
                  milliseconds);
    }
    return true;
}

} // namespace

// An element is known by its name alone, wherever it stands.
void CPYXProfile::onStart(const std::string& element) {
    if (element == "TrustedServerList") {
        // A second list in the same file replaces the first instead of adding to it. The flag
        // below is set even if the list turns out to be empty.
        m_trustedServers.clear();
        m_settings.hasTrustedServerList = true;
    } else if (element == "TrustedServer") {
        m_currentServer.ResetServerDetails();
    }
    m_policies.AddElement(element);
}

void CPYXProfile::onValue(const std::string& element, const std::string& value) {
    if (readSetting(element, value) || readNumber(element, value)) {
        return;
    }
    // LV_NO_MATCH means that the element is not a policy's. Any other status settles it, and one
    // that is not LV_SUCCESS makes the whole profile invalid.
    if (const LV_STATUSCODE status = m_policies.SetElementValue(element, value); status != LV_NO_MATCH) {
        m_valid = status == LV_SUCCESS;
        return;
    }
    readTrustedServer(element, value);
}

void CPYXProfile::onEnd(const std::string& element) {
    // After an invalid value the server may lack its certificate hash, and must not be trusted without it.
    if (element == "TrustedServer" && m_valid) {
        m_trustedServers.push_back(m_currentServer);
        m_currentServer.ResetServerDetails();
    }
    // Runs even after an invalid value, as AddElement does in onStart, so that the policies see
    // the start and the end of an element alike.
    m_policies.EndElement(element);
}

bool CPYXProfile::readSetting(const std::string& element, const std::string& value) {
    if (element == "CollectionMode") {
        const auto mode = FindKeyword<COLLECTION_MODE>(kCollectionModes, value);
        // An unknown keyword keeps the mode that was set before, but invalidates the profile.
        m_settings.collectionMode = mode.value_or(m_settings.collectionMode);
        m_valid = mode.has_value();
    } else if (element == "Broadcast") {
        m_settings.broadcast = IsTrue(value);
    } else if (element == "Multicast") {
        m_settings.multicast = IsTrue(value);
    } else if (element == "KnoxOnly") {
        m_settings.knoxOnly = IsTrue(value);
    } else if (element == "Pattern") {
        m_settings.pattern = value;
    } else {
        return false;
    }
    return true;
}

bool CPYXProfile::readNumber(const std::string& element, const std::string& value) {
    if (element == "IPFIXInterval") {
        m_settings.ipfixSeconds = readLimited(value, kIpfixSeconds);
    } else if (element == "AggInterval") {
        m_valid = readAggregationInterval(value, m_settings.aggregationMilliseconds);
    } else if (element == "ThrottleRate") {
        m_settings.throttleBytesPerSecond = readLimited(value, kThrottleKbps) * kBytesPerKilobit;
    } else if (element == "TemplateReportInterval") {
        m_settings.templateMinutes = readLimited(value, kTemplateMinutes);
    } else if (element == "MaxSize") {
        m_settings.cacheMegabytes = readLimited(value, kCacheMegabytes);
        m_maxSizeSeen = true;
    } else if (element == "MaxDuration") {
        m_settings.cacheDays = readLimited(value, kCacheDays);

        // An age limit takes the place of the default size limit.
        if (m_settings.cacheDays != kNoLimit && !m_maxSizeSeen) {
            // Works in either order of the elements. If MaxSize came first, m_maxSizeSeen keeps
            // its value; if it comes later, it overwrites the kNoLimit set here. With MaxDuration
            // "7" alone, the cache is limited to 7 days and has no size limit.
            m_settings.cacheMegabytes = kNoLimit;
        }
    } else {
        return false;
    }
    return true;
}

// The last reader in the chain, so an element that it does not know either is ignored without
// invalidating the profile.
void CPYXProfile::readTrustedServer(const std::string& element, const std::string& value) {
    if (element == "ServerAddress") {
        m_currentServer.SetAddress(value);
    } else if (element == "ServerPort") {
        if (uint16_t port = 0; StringToUInt16(value, port) == LV_SUCCESS) {
            m_currentServer.SetPort(port);
        } else {
            LOG_VALUE(LOGLEVEL_ERROR, "PYXProfileValidation: Trusted server port number is invalid.");
            m_valid = false;
        }
    } else if (element == "CertificateHash") {
        if (PYXUtils::ValidateSHA256Hash(value)) {
            m_currentServer.SetCertificateHash(value);
        } else {
            LOG_VALUE(LOGLEVEL_ERROR, "PYXProfileValidation: Trusted server cert hash validation failed.");
            m_valid = false;
        }
    }
}
