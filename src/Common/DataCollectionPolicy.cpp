/*
 * Decides per field from a list and a mode: the mode says whether being listed means collected or
 * left out, and FIELD_ANONYMISE marks fields that are collected in altered form. Merge combines
 * two such lists, and questions about whole flows go to the filter engine.
 */
#include "Common/DataCollectionPolicy.h"

#include "Agent/FilterEngine/FilterEngine.h"
#include "Platform/Runtime/BuildSettings.h"
#include "Platform/Runtime/Sha256HashManager.h"

CDataCollectionPolicy::CDataCollectionPolicy() : m_filterEngine(std::make_shared<FilterEngine>()) {
    SetDefaults();
}

// Overwrites the actions of these fields only; other entries and the mode stay.
void CDataCollectionPolicy::SetDefaults() {
    m_isDefault = true;
    for (const FIELD_ID id : {FID_PROCESS_PATH, FID_PARENT_PATH, FID_PROCESS_ARGS, FID_PARENT_ARGS,
                              FID_START_MILLISECONDS, FID_END_MILLISECONDS, FID_SESSIONS}) {
        m_fields[id] = FIELD_EXCLUDE;
    }
}

void CDataCollectionPolicy::Assign(const FieldActions& fields, POLICY_MODE mode) {
    SetFields(fields, mode);
    m_isDefault = false;
}

void CDataCollectionPolicy::SetFields(const FieldActions& fields, POLICY_MODE mode) {
    m_fields = fields;
    m_mode = mode;
}

void CDataCollectionPolicy::Merge(const CDataCollectionPolicy& first, const CDataCollectionPolicy& second) {
    m_isDefault = first.m_isDefault && second.m_isDefault;
    // Built aside, so that this policy may itself be one of the two.
    FieldActions fields;
    if (first.m_mode == POLICY_INCLUDE_LISTED && second.m_mode == POLICY_INCLUDE_LISTED) {
        fields = first.m_fields;
        // For a field in both lists, insert keeps the action of the first policy.
        fields.insert(second.m_fields.begin(), second.m_fields.end());
        SetFields(fields, POLICY_INCLUDE_LISTED);
        return;
    }
    // One list is enough: a field that both policies exclude must be listed in whichever of them
    // has POLICY_EXCLUDE_LISTED, since that mode collects what is not listed.
    for (const auto& field : (first.m_mode == POLICY_EXCLUDE_LISTED ? first : second).m_fields) {
        if (first.IsExcluded(field.first) && second.IsExcluded(field.first)) {
            fields.insert(field);
        }
    }
    SetFields(fields, POLICY_EXCLUDE_LISTED);
}

bool CDataCollectionPolicy::IsExcluded(uint32_t fieldId) const {
    const auto field = m_fields.find(fieldId);
    if (field == m_fields.end()) {
        return m_mode == POLICY_INCLUDE_LISTED;
    }
    return m_mode == POLICY_EXCLUDE_LISTED && field->second != FIELD_ANONYMISE;
}

bool CDataCollectionPolicy::IsAnonymised(uint32_t fieldId) const {
    const auto field = m_fields.find(fieldId);
    return field != m_fields.end() && field->second == FIELD_ANONYMISE;
}

// Works in place, so a second call would digest the digest.
void CDataCollectionPolicy::AnonymiseValue(std::string& value) {
    value += BuildSettings::kAnonymisationSalt;
    value = CSha256HashManagerImpl::AcquireInstance().GetHashSHA256(AsBytes(value));
}

LV_STATUSCODE CDataCollectionPolicy::IsAllowed(const PYXFlowObject& flow, bool& allowed) const {
    return m_filterEngine->IsAllowed(flow, allowed);
}
