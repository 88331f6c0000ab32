#include "Agent/IPFIX/Converter.h"

#include "Agent/IPFIX/Wire.h"
#include "Agent/PYXFlowObject.h"
#include "Common/PYXProfile.h"
#include "Platform/Runtime/DeviceInfo.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"

namespace {

// The UDID and the build version are beyond the reach of a policy.
constexpr std::pair<FIELD_ID, std::string ENDPOINT_IDENTITY::*> kPolicyFields[] = {
    {FID_MANUFACTURER, &ENDPOINT_IDENTITY::manufacturer}, {FID_HOST_NAME, &ENDPOINT_IDENTITY::hostName},
    {FID_SYSTEM_TYPE, &ENDPOINT_IDENTITY::systemType},    {FID_OS_NAME, &ENDPOINT_IDENTITY::osName},
    {FID_OS_VERSION, &ENDPOINT_IDENTITY::osVersion},      {FID_OS_EDITION, &ENDPOINT_IDENTITY::osEdition},
};

void applyPolicy(const CDataCollectionPolicy& policy, ENDPOINT_IDENTITY& identity) {
    for (const auto& [id, text] : kPolicyFields) {
        if (policy.IsExcluded(id)) {
            identity.*text = kExcludedText;
        }
        if (policy.IsAnonymised(id)) {
            CDataCollectionPolicy::AnonymiseValue(identity.*text);
        }
    }
}

} // namespace

LV_STATUSCODE IConverter::getEndpointIdentity(ENDPOINT_IDENTITY& identity) {
    const CDataCollectionPolicy policy = CPYXProfile::GetInstance().GetCurrentDataCollectionPolicy();
    identity = {};
    if (CDeviceInfo::GetUDID(identity.udid) != LV_SUCCESS) {
        LOG_ERROR("IConverter::getEndpointIdentity failed to extract UDID.");
        identity.udid = kInvalidUdid;
    }
    if (!policy.IsExcluded(FID_MANUFACTURER) && CDeviceInfo::GetManufacturerName(identity.manufacturer) != LV_SUCCESS) {
        LOG_ERROR("IConverter::getEndpointIdentity failed to extract manufacturer.");
    }
    if (!policy.IsExcluded(FID_HOST_NAME) && CDeviceInfo::GetHostName(identity.hostName) != LV_SUCCESS) {
        LOG_ERROR("IConverter::getEndpointIdentity failed to extract virtual station name.");
    }
    if (!policy.IsExcluded(FID_SYSTEM_TYPE) && CDeviceInfo::GetSystemType(identity.systemType) != LV_SUCCESS) {
        LOG_ERROR("IConverter::getEndpointIdentity failed to extract system type.");
    }
    const OS_VERSION_INFO os = GetOsVersion();
    identity.osName = os.name;
    identity.osVersion = os.version;
    identity.osEdition = os.edition;
    identity.buildVersion = LVRuntime::Utils::GetBuildVersion();
    applyPolicy(policy, identity);
    return LV_SUCCESS;
}
