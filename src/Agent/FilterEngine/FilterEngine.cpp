#include "Agent/FilterEngine/FilterEngine.h"

#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "Common/FieldIds.h"
#include "Common/PYXUtils.h"
#include "Platform/Runtime/Utils.h"

namespace {

FilterField parseField(const std::string& text) {
    uint32_t id = 0;
    return PYXUtils::StringToUInt32(text, id) == LV_SUCCESS ? FilterField(id) : std::nullopt;
}

bool isAddressField(uint32_t id) {
    return id == FID_SOURCE_IPV4_ADDRESS || id == FID_DESTINATION_IPV4_ADDRESS || id == FID_SOURCE_IPV6_ADDRESS ||
           id == FID_DESTINATION_IPV6_ADDRESS;
}

bool isHashField(uint32_t id) {
    return id == FID_PROCESS_HASH || id == FID_PARENT_HASH;
}

void collapseBackslashPairs(std::string& value) {
    for (size_t at = value.find(R"(\\)"); at != std::string::npos; at = value.find(R"(\\)", at + 1)) {
        value.erase(at, 1);
    }
}

std::unique_ptr<Operation> makeComparison(FilterField field, std::string value, bool isEquals, bool ignoreCase) {
    if (isEquals) {
        return std::make_unique<EqualsOperation>(field, std::move(value), ignoreCase);
    }
    return std::make_unique<NotEqualsOperation>(field, std::move(value), ignoreCase);
}

} // namespace

LV_STATUSCODE FilterEngine::IsAllowed(const PYXFlowObject& flow, bool& allowed) const {
    allowed = true;
    for (const FilterRule& rule : m_rules) {
        if (rule.IsAllowed(flow, allowed) == LV_SUCCESS) {
            break;
        }
    }
    return LV_SUCCESS;
}

void FilterEngine::onStart(const std::string& element) {
    if (element == "FlowFilterRules") {
        m_rules.clear();
        m_ruleName.clear();
    }
    if (element == "FlowFilterRules" || element == "Rule") {
        m_pendingOperations.clear();
        m_ruleValid = true;
    } else if (element == "Equals" || element == "NotEquals") {
        m_ignoreCase = false;
    }
}

void FilterEngine::onValue(const std::string& element, const std::string& value) {
    if (element == "FilterName") {
        m_ruleName = value;
    } else if (element == "FilterType") {
        if (boost::iequals(value, "collect")) {
            m_collect = true;
        } else if (boost::iequals(value, "ignore")) {
            m_collect = false;
        } else {
            m_ruleValid = false;
        }
    } else if (element == "Field") {
        m_field = value;
    } else if (element == "Value") {
        m_value = value;
    } else if (element == "IgnoreCase") {
        m_ignoreCase = boost::iequals(value, "true");
    }
}

void FilterEngine::onEnd(const std::string& element) {
    if (!m_ruleValid) {
        return;
    }
    if (element == "Rule") {
        m_rules.emplace_back(m_ruleName, std::exchange(m_pendingOperations, {}), m_collect);
    } else if (element == "Equals" || element == "NotEquals") {
        m_ruleValid = !m_field.empty() && !m_value.empty();
        if (m_ruleValid) {
            m_pendingOperations.push_back(makeOperation(element == "Equals"));
        }
    }
}

std::unique_ptr<Operation> FilterEngine::makeOperation(bool isEquals) {
    const FilterField field = parseField(m_field);
    if (field && isAddressField(*field)) {
        return std::make_unique<IPOperation>(*field, m_value, isEquals);
    }
    // A hash is bytes, not text: any of them may look like a backslash or a capital.
    if (field && isHashField(*field)) {
        return makeComparison(field, LVRuntime::Utils::EncodeHexToByte(m_value), isEquals, false);
    }
    if (!HasWildcard(m_value)) {
        collapseBackslashPairs(m_value);
    }
    if (m_ignoreCase) {
        FoldCase(m_value);
    }
    return makeComparison(field, m_value, isEquals, m_ignoreCase);
}
