#include "Agent/FilterEngine/FilterRule.h"

#include <algorithm>

#include "Agent/PYXFlowObject.h"
#include "Platform/Runtime/Logger.h"

LV_STATUSCODE FilterRule::IsAllowed(const PYXFlowObject& flow, bool& allowed) const {
    const auto holds = [&flow](const auto& operation) { return operation->Evaluate(flow) == LV_SUCCESS; };
    if (m_operations.empty() || !std::all_of(m_operations.begin(), m_operations.end(), holds)) {
        return LV_NO_MATCH;
    }
    allowed = m_collect;
    if (flow.tracked && !allowed) {
        LOG_INFO("Dropping flow with id: %u because of filter rule - %s", flow.flowId, m_name.c_str());
    }
    return LV_SUCCESS;
}
