#pragma once

#include <memory>
#include <vector>

#include "Agent/ContextManager/PYXContextProviderService.h"
#include "Common/ConditionEvent.h"
#include "Common/DataCollectionPolicy.h"
#include "Platform/Runtime/Status.h"

// Owns the context providers and is the one way to them. OnFlow belongs to the listener thread and
// GetRequiredFieldsPolicy to the owner's.
class CPYXContextManager {
public:
    // `providersChanged` is set whenever a provider has started or stopped, and must outlive the manager.
    CPYXContextManager(boost_ext::condition_event& providersChanged, LV_STATUSCODE& status);

    void OnFlow(const std::shared_ptr<PYXFlowObject>& flow);

    // Collects only what the providers that are active now need.
    const CDataCollectionPolicy& GetRequiredFieldsPolicy();

    bool IsAnyProviderActive() const;

private:
    std::vector<std::unique_ptr<IPYXContextProviderService>> m_providers;
    CDataCollectionPolicy m_requiredFields;
};
