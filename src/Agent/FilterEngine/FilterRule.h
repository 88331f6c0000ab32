#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Agent/FilterEngine/Operation.h"

// A verdict on the flows for which all of its tests hold. It never changes, so any thread may ask it.
class FilterRule {
public:
    using Operations = std::vector<std::unique_ptr<Operation>>;

    FilterRule(std::string name, Operations operations, bool collect)
        : m_name(std::move(name)), m_operations(std::move(operations)), m_collect(collect) {}

    // LV_NO_MATCH leaves `allowed` alone. A rule without tests matches nothing.
    LV_STATUSCODE IsAllowed(const PYXFlowObject& flow, bool& allowed) const;

private:
    std::string m_name;
    Operations m_operations;
    bool m_collect;
};
