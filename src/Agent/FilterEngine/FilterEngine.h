#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Agent/FilterEngine/FilterRule.h"
#include "Common/XmlObject.h"

// The "FlowFilterRules" of one policy. The thread that parses the profile fills it before anyone else knows it; from
// then on it does not change, and any thread may ask it without a lock.
class FilterEngine final : public CXmlValueReceiver {
public:
    // The first rule that matches decides, and a flow that matches none is allowed. Never fails.
    LV_STATUSCODE IsAllowed(const PYXFlowObject& flow, bool& allowed) const;

private:
    void onStart(const std::string& element) override;
    void onValue(const std::string& element, const std::string& value) override;
    void onEnd(const std::string& element) override;

    std::unique_ptr<Operation> makeOperation(bool isEquals);

    std::vector<FilterRule> m_rules;

    FilterRule::Operations m_pendingOperations;
    bool m_ruleValid = false;
    bool m_ignoreCase = false;

    // A rule or a test that leaves one of these out takes it from the one before.
    std::string m_ruleName;
    bool m_collect = true;
    std::string m_field;
    std::string m_value;
};
