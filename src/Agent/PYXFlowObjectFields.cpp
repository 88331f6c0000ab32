// The fields of a flow record by element id, as filter rules and policies name them.

#include <algorithm>
#include <array>
#include <cstdio>

#include "Agent/FlowPolicies.h"
#include "Agent/PYXFlowObject.h"
#include "Common/DataCollectionPolicy.h"

namespace {

struct TextField {
    FIELD_ID id;
    std::string PYXFlowObject::*member;
};

// These take wildcards in a filter rule, and can be both excluded and anonymised.
constexpr TextField kTextFields[] = {
    {FID_LOGGED_IN_USER, &PYXFlowObject::loggedInUser},      {FID_PROCESS_USER, &PYXFlowObject::processUser},
    {FID_PARENT_USER, &PYXFlowObject::parentUser},           {FID_PROCESS_NAME, &PYXFlowObject::processName},
    {FID_PARENT_NAME, &PYXFlowObject::parentName},           {FID_DNS_SUFFIX, &PYXFlowObject::dnsSuffix},
    {FID_DESTINATION_HOST, &PYXFlowObject::destinationHost}, {FID_PROCESS_PATH, &PYXFlowObject::processPath},
    {FID_PARENT_PATH, &PYXFlowObject::parentPath},           {FID_PROCESS_ARGS, &PYXFlowObject::processArgs},
    {FID_PARENT_ARGS, &PYXFlowObject::parentArgs},
};

std::string textOfOtherField(const PYXFlowObject& flow, uint32_t fieldId) {
    switch (fieldId) {
    case FID_SOURCE_IPV4_ADDRESS:
    case FID_SOURCE_IPV6_ADDRESS:
        return flow.sourceAddress;
    case FID_DESTINATION_IPV4_ADDRESS:
    case FID_DESTINATION_IPV6_ADDRESS:
        return flow.destinationAddress;
    case FID_PROCESS_HASH:
        return flow.processHash;
    case FID_PARENT_HASH:
        return flow.parentHash;
    case FID_PROTOCOL:
        return std::to_string(flow.protocol);
    case FID_SOURCE_PORT:
        return std::to_string(flow.sourcePort);
    case FID_DESTINATION_PORT:
        return std::to_string(flow.destinationPort);
    case FID_DIRECTION:
        return std::to_string(flow.direction);
    case FID_LOGGED_IN_USER_TYPE:
        return std::to_string(flow.loggedInUserType);
    case FID_PROCESS_USER_TYPE:
        return std::to_string(flow.processUserType);
    case FID_PARENT_USER_TYPE:
        return std::to_string(flow.parentUserType);
    case FID_PID:
        return std::to_string(flow.pid);
    case FID_PARENT_PID:
        return std::to_string(flow.parentPid);
    default:
        return {};
    }
}

} // namespace

std::string PYXFlowObject::GetFieldText(uint32_t fieldId, bool& isText) const {
    const TextField* field = std::find_if(std::begin(kTextFields), std::end(kTextFields),
                                          [&](const TextField& candidate) { return candidate.id == fieldId; });
    isText = field != std::end(kTextFields);
    return isText ? this->*field->member : textOfOtherField(*this, fieldId);
}

void PYXFlowObject::GetSessionList(std::vector<std::string>& texts) const {
    texts.clear();
    for (const FlowSession& session : sessions) {
        std::array<char, sizeof "console:ffff:"> prefix{};
        std::snprintf(prefix.data(), prefix.size(),
                      "%s:%04x:", session.type == FlowSession::kRemoteDesktop ? "rdp" : "console", session.id);
        texts.push_back(prefix.data() + session.user);
    }
}

void PYXFlowObject::ExcludeFields(const CDataCollectionPolicy& policy) {
    if (policy.GetFieldCount() == 0) {
        return;
    }
    // Sets a field to `form` when the policy excludes every id that depends on it.
    const auto exclude = [&](std::initializer_list<FIELD_ID> ids, auto& field, const auto& form) {
        if (std::all_of(ids.begin(), ids.end(), [&](FIELD_ID id) { return policy.IsExcluded(id); })) {
            field = form;
        }
    };
    for (const TextField& field : kTextFields) {
        exclude({field.id}, this->*field.member, kExcludedText);
    }
    exclude({FID_PROCESS_HASH}, processHash, kZeroHash);
    exclude({FID_PARENT_HASH}, parentHash, kZeroHash);
    exclude({FID_PID}, pid, 0);
    exclude({FID_PARENT_PID}, parentPid, 0);
    exclude({FID_BYTES_IN}, bytesIn, 0);
    exclude({FID_BYTES_OUT}, bytesOut, 0);
    exclude({FID_LOGGED_IN_USER_TYPE}, loggedInUserType, 0);
    exclude({FID_PROCESS_USER_TYPE}, processUserType, 0);
    exclude({FID_PARENT_USER_TYPE}, parentUserType, 0);
    exclude({FID_START_MILLISECONDS}, startMilliseconds, 0);
    exclude({FID_END_MILLISECONDS}, endMilliseconds, 0);
    exclude({FID_MODULE_NAMES}, moduleNames, std::vector<std::string>());
    exclude({FID_MODULE_HASHES}, moduleHashes, std::vector<std::string>());
    exclude({FID_SESSIONS}, sessions, std::vector<FlowSession>());

    exclude({FID_PROCESS_NAME, FID_PROCESS_PATH, FID_MODULE_NAMES, FID_MODULE_HASHES}, processFullPath, kExcludedText);
    exclude({FID_PROCESS_ARGS, FID_MODULE_NAMES, FID_MODULE_HASHES}, processFullArgs, kExcludedText);
    exclude({FID_PARENT_NAME, FID_PARENT_PATH}, parentFullPath, kExcludedText);
}

void PYXFlowObject::AnonymiseFields(const CDataCollectionPolicy& policy) {
    for (const TextField& field : kTextFields) {
        if (policy.IsAnonymised(field.id)) {
            CDataCollectionPolicy::AnonymiseValue(this->*field.member);
        }
    }
    if (policy.IsAnonymised(FID_SESSIONS)) {
        for (FlowSession& session : sessions) {
            CDataCollectionPolicy::AnonymiseValue(session.user);
        }
    }
}

bool PYXFlowObject::ApplyDataCollectionPolicy() {
    bool allowed = true;
    g_profilePolicy.IsAllowed(*this, allowed);
    if (!allowed) {
        return false;
    }
    ExcludeFields(g_profilePolicy);
    AnonymiseFields(g_profilePolicy);
    // They have done their work, and may hold in the clear what was just trimmed.
    for (std::string* lookup : {&processFullPath, &parentFullPath, &processFullArgs, &parentFullArgs}) {
        lookup->clear();
    }
    return true;
}
