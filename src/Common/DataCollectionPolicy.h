#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Common/FieldIds.h"
#include "Platform/Runtime/Status.h"

class FilterEngine;
class PYXFlowObject;

enum FIELD_ACTION : int32_t { FIELD_INCLUDE = 0, FIELD_EXCLUDE = 1, FIELD_ANONYMISE = 2 };

enum POLICY_MODE : uint8_t { POLICY_INCLUDE_LISTED = 0, POLICY_EXCLUDE_LISTED = 1 };

// By FIELD_ID, though a profile may list any number.
using FieldActions = std::map<uint32_t, FIELD_ACTION>;

// Says which fields are collected, which are anonymised and which flows are reported at all. Copies share the filter
// rules. It has no lock: any number of threads may read a policy that nobody changes.
class CDataCollectionPolicy {
public:
    // The built-in default, without filter rules.
    CDataCollectionPolicy();

    // There is no move, so that every policy always has a filter engine.
    CDataCollectionPolicy(const CDataCollectionPolicy&) = default;
    CDataCollectionPolicy& operator=(const CDataCollectionPolicy&) = default;

    // Adds the built-in exclusions to the list and marks the policy as the default one.
    void SetDefaults();

    // Replaces the list. After Assign the policy is no longer the default one; SetFields leaves that mark alone.
    void Assign(const FieldActions& fields, POLICY_MODE mode);
    void SetFields(const FieldActions& fields, POLICY_MODE mode);

    // Becomes the policy that collects what either of the two needs. The filter rules stay as they are.
    void Merge(const CDataCollectionPolicy& first, const CDataCollectionPolicy& second);

    bool IsDefault() const { return m_isDefault; }
    size_t GetFieldCount() const { return m_fields.size(); }
    bool IsExcluded(uint32_t fieldId) const;
    bool IsAnonymised(uint32_t fieldId) const;

    // Replaces the text, even an empty one, by its salted SHA-256 digest.
    static void AnonymiseValue(std::string& value);

    // Whether the filter rules let the flow be reported.
    LV_STATUSCODE IsAllowed(const PYXFlowObject& flow, bool& allowed) const;
    FilterEngine* GetFilterEngine() { return m_filterEngine.get(); }

private:
    POLICY_MODE m_mode = POLICY_EXCLUDE_LISTED;
    bool m_isDefault = true;
    FieldActions m_fields;
    std::shared_ptr<FilterEngine> m_filterEngine;
};
