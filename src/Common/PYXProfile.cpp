#include "Common/PYXProfile.h"

#include "Common/OnPremPYXProfile.h"
#include "Common/PYXTND.h"
#include "Common/PYXUtils.h"
#include "Common/SaxParser.h"
#include "Platform/Runtime/Logger.h"

namespace {

// Held for a whole load, so that an older file never overtakes a newer one. Taken before the profile's own lock, which
// is not held while the file is read.
std::mutex g_loadMutex;

POLICY_SLOT slotOf(TNDState networkType) {
    switch (networkType) {
    case TND_VPN:
        return SLOT_VPN;
    case TND_TRUSTED:
        return SLOT_TRUSTED;
    case TND_UNTRUSTED:
        return SLOT_UNTRUSTED;
    default:
        return SLOT_DEFAULT;
    }
}

} // namespace

LV_STATUSCODE parseXML(IXmlObject& receiver) {
    return CSaxParser(&receiver).startParser(CPYXProfile::GetProfilePath());
}

CPYXProfile& CPYXProfile::GetInstance() {
    return OnPremPYXProfile::GetInstance();
}

std::string CPYXProfile::GetProfilePath() {
    return PYXUtils::GetDataDirectory() + "/PYX_ServiceProfile.xml";
}

LV_STATUSCODE CPYXProfile::LoadProfile() {
    const std::lock_guard lock(g_loadMutex);
    return GetInstance().InvokeParser() == LV_SUCCESS && ProfileValid ? LV_SUCCESS : LV_FAILURE;
}

void CPYXProfile::ResetToDefaults() {
    const std::lock_guard loadLock(g_loadMutex);
    const std::lock_guard lock(m_mutex);
    m_settings = {};
}

CPYXProfile& CPYXProfile::operator=(const CPYXProfile& other) {
    if (this != &other) {
        const std::scoped_lock lock(m_mutex, other.m_mutex);
        m_settings = other.m_settings;
        m_policies = other.m_policies;
        m_trustedServers = other.m_trustedServers;
    }
    return *this;
}

bool CPYXProfile::IsPatternSet() const {
    const std::lock_guard lock(m_mutex);
    return !m_settings.pattern.empty();
}

CDataCollectionPolicy CPYXProfile::GetCurrentDataCollectionPolicy(bool knox) const {
    if (!ProfileValid) {
        LoadProfile();
    }
    const POLICY_SLOT slot = slotOf(CPYXTND::GetInstance().GetNetworkType());
    const bool tunnelConnected = CPYXTND::GetInstance().GetTunnelState() == STATE_CONNECTED;

    // The flag counts only under the lock: another thread may just have loaded an invalid file.
    const std::lock_guard lock(m_mutex);
    if (!ProfileValid) {
        LOG_ERROR("CPYXProfile::GetCurrentDataCollectionPolicy - Failed to load the profile");
        return m_policies.Get(knox, SLOT_DEFAULT);
    }
    const CDataCollectionPolicy& vpnPolicy = m_policies.Get(knox, SLOT_VPN);
    return tunnelConnected && !vpnPolicy.IsDefault() ? vpnPolicy : m_policies.Get(knox, slot);
}
