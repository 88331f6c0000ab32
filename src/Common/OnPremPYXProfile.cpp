/*
 * Reads the collector's host, port and DTLS flag from the profile and hands other elements to the
 * base class. A load fills a fresh object without holding the shared one's lock, then copies it
 * over under that lock. A file that can't be parsed changes no value, while one with an invalid
 * value still replaces everything but the collector.
 */
#include "Common/OnPremPYXProfile.h"

#include "Common/PYXUtils.h"
#include "Common/ProfileValues.h"

namespace {

bool readHost(const std::string& value, std::string& host) {
    if (value.empty()) {
        LOG_VALUE(LOGLEVEL_ERROR, "PYXProfileValidation: Collector IP Address/FQDN is invalid.");
        return false;
    }
    host = value;
    return true;
}

bool readPort(const std::string& value, uint32_t& port) {
    if (PYXUtils::StringToUInt32(value, port) == LV_SUCCESS) {
        if (PYXUtils::IsValidPort(port)) {
            return true;
        }
        LOG_VALUE(LOGLEVEL_ERROR, "PYXProfileValidation: Port Number is invalid.");
    }
    LOG_VALUE(LOGLEVEL_ERROR, "PYXProfileValidation: Collector Port Number is invalid.");
    return false;
}

} // namespace

OnPremPYXProfile& OnPremPYXProfile::GetInstance() {
    static OnPremPYXProfile profile;
    return profile;
}

// The mutex can't be copied, so the new object starts from the defaults and takes over the values
// by assignment.
OnPremPYXProfile::OnPremPYXProfile(const OnPremPYXProfile& other) : OnPremPYXProfile() {
    *this = other;
}

OnPremPYXProfile& OnPremPYXProfile::operator=(const OnPremPYXProfile& other) {
    if (this != &other) {
        // Locking both at once avoids a deadlock between opposite assignments. The base operator
        // locks them again, so the mutex must be recursive.
        const std::scoped_lock lock(m_mutex, other.m_mutex);
        CPYXProfile::operator=(other);
        m_collector = other.m_collector;
    }
    return *this;
}

LV_STATUSCODE OnPremPYXProfile::InvokeParser() {
    OnPremPYXProfile fresh;
    const LV_STATUSCODE status = parseXML(fresh);

    const std::lock_guard lock(m_mutex);
    ProfileValid = status == LV_SUCCESS && fresh.m_valid;
    if (status != LV_SUCCESS) {
        LOG_ERROR("An error occurred while parsing the onprem profile");
        return status;
    }
    // With "Secure" among the dropped values, the next connection would send in plain text to a DTLS collector.
    if (!fresh.m_valid) {
        fresh.m_collector = m_collector;
    }
    *this = fresh;
    return LV_SUCCESS;
}

void OnPremPYXProfile::onValue(const std::string& element, const std::string& value) {
    // Once m_valid is false no later value is read, so none of the assignments below can set it
    // back to true.
    if (!m_valid) {
        return;
    }
    if (element == "CollectorIP") {
        m_valid = readHost(value, m_collector.host);
    } else if (element == "Port") {
        m_valid = readPort(value, m_collector.port);
    } else if (element == "Secure") {
        m_collector.secure = IsTrue(value);
    } else {
        CPYXProfile::onValue(element, value);
    }
}
