#pragma once

#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "Common/DataCollectionPolicy.h"
#include "Common/XmlObject.h"

enum POLICY_SLOT : size_t { SLOT_VPN, SLOT_TRUSTED, SLOT_UNTRUSTED, SLOT_DEFAULT, SLOT_COUNT };

// The policies of a profile, one for each network type, and the reading of its "Policy" elements. Each element takes
// effect as it is read, on the network types named so far; profiles in the field rely on that. The profile that owns
// the object guards it.
class CProfilePolicies {
public:
    const CDataCollectionPolicy& Get(bool knox, POLICY_SLOT slot) const { return m_sets[knox].policies[slot]; }

    void AddElement(const std::string& element);
    void EndElement(const std::string& element);

    // LV_NO_MATCH when the value is none of a policy's business, LV_INVALID_ARGUMENT when it is invalid.
    LV_STATUSCODE SetElementValue(const std::string& element, const std::string& value);

private:
    struct PolicySet {
        std::array<CDataCollectionPolicy, SLOT_COUNT> policies;
        std::bitset<SLOT_COUNT> named;
    };

    struct Draft {
        std::vector<POLICY_SLOT> slots;
        FieldActions fields;
        POLICY_MODE mode = POLICY_EXCLUDE_LISTED;
        bool hasType = false;
    };

    bool readNetworkTypes(const std::string& list);
    bool readType(const std::string& type);
    bool readFields(const std::string& list);
    void passToFilters(void (IXmlObject::*event)(const std::string&), const std::string& text);

    std::array<PolicySet, 2> m_sets; // Normal, then Knox.

    Draft m_draft;
    FIELD_ACTION m_action = FIELD_INCLUDE; // Carries over from one policy to the next.
    bool m_inKnoxPolicy = false;
    bool m_inFilterRules = false;
};
