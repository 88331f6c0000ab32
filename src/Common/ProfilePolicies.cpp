#include "Common/ProfilePolicies.h"

#include <boost/algorithm/string/split.hpp>

#include "Agent/FilterEngine/FilterEngine.h"
#include "Common/PYXUtils.h"
#include "Common/ProfileValues.h"

namespace {

constexpr std::array<std::string_view, 3> kNetworkTypes{"vpn", "trusted", "untrusted"};

// Adjacent commas count as one, but a comma at either end leaves an empty piece.
std::vector<std::string> splitAtCommas(const std::string& list) {
    std::vector<std::string> pieces;
    const auto isComma = [](char character) { return character == ','; };
    return boost::split(pieces, list, isComma, boost::token_compress_on);
}

} // namespace

void CProfilePolicies::AddElement(const std::string& element) {
    if (element == "FlowFilterRules") {
        m_inFilterRules = true;
    } else if (element == "Policy") {
        m_draft = {};
    }
    passToFilters(&IXmlObject::AddElement, element);
}

void CProfilePolicies::EndElement(const std::string& element) {
    passToFilters(&IXmlObject::EndElement, element);
    if (element == "FlowFilterRules") {
        m_inFilterRules = false;
    } else if (element == "Policy") {
        m_inKnoxPolicy = false;
    }
}

LV_STATUSCODE CProfilePolicies::SetElementValue(const std::string& element, const std::string& value) {
    bool valid = true;
    if (element == "Knox") {
        m_inKnoxPolicy = true;
    } else if (element == "NetworkType") {
        valid = readNetworkTypes(value);
    } else if (element == "Type") {
        valid = readType(value);
    } else if (element == "Fields") {
        valid = readFields(value);
    } else if (element == "AnonFields") {
        m_action = FIELD_ANONYMISE;
        valid = readFields(value);
    } else if (m_inFilterRules) {
        passToFilters(&IXmlObject::SetElementValue, value);
    } else {
        return LV_NO_MATCH;
    }
    return valid ? LV_SUCCESS : LV_INVALID_ARGUMENT;
}

bool CProfilePolicies::readNetworkTypes(const std::string& list) {
    bool valid = true;
    std::bitset<SLOT_COUNT>& named = m_sets[m_inKnoxPolicy].named;
    for (const std::string& type : splitAtCommas(list)) {
        const auto slot = FindKeyword<POLICY_SLOT>(kNetworkTypes, type);
        if (!slot) {
            LOG_VALUE(LOGLEVEL_ERROR, "Profile contains invalid network type");
            valid = false;
        } else if (named[*slot]) {
            LOG_VALUE(LOGLEVEL_ERROR, "Multiple collection policies for the same network type encountered");
            valid = false;
        } else {
            named.set(*slot);
            m_draft.slots.push_back(*slot);
        }
    }
    return valid;
}

bool CProfilePolicies::readType(const std::string& type) {
    if (m_draft.hasType) {
        LOG_VALUE(LOGLEVEL_ERROR, "Multiple types for same network type encountered");
        return false;
    }
    m_draft.hasType = true;
    if (boost::iequals(type, "exclude")) {
        m_action = FIELD_EXCLUDE;
    } else if (boost::iequals(type, "include")) {
        m_action = FIELD_INCLUDE;
        m_draft.mode = POLICY_INCLUDE_LISTED;
    } else {
        return false;
    }
    return true;
}

bool CProfilePolicies::readFields(const std::string& list) {
    bool valid = true;
    for (const std::string& field : splitAtCommas(list)) {
        if (uint32_t id = 0; PYXUtils::StringToUInt32(field, id) == LV_SUCCESS) {
            m_draft.fields[id] = m_action;
        } else {
            LOG_VALUE(LOGLEVEL_ERROR, "Profile contains invalid field");
            valid = false;
        }
    }
    for (const POLICY_SLOT slot : m_draft.slots) {
        m_sets[m_inKnoxPolicy].policies[slot].Assign(m_draft.fields, m_draft.mode);
    }
    return valid;
}

void CProfilePolicies::passToFilters(void (IXmlObject::*event)(const std::string&), const std::string& text) {
    if (!m_inFilterRules) {
        return;
    }
    for (const POLICY_SLOT slot : m_draft.slots) {
        IXmlObject* filter = m_sets[m_inKnoxPolicy].policies[slot].GetFilterEngine();
        (filter->*event)(text);
    }
}
