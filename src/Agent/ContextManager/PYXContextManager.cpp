/*
 * Creates the network apps provider and passes flows only to providers that are active, whose
 * required fields it gathers into one policy.
 */
#include "Agent/ContextManager/PYXContextManager.h"

#include <algorithm>

#include "Agent/ContextManager/NetworkAppsContextProviderService/NetworkAppsContextProviderService.h"
#include "Platform/Runtime/Logger.h"

CPYXContextManager::CPYXContextManager(boost_ext::condition_event& providersChanged, LV_STATUSCODE& status) {
    auto provider = std::make_unique<CNetworkAppsContextProviderService>(providersChanged, status);
    // On failure the provider is destroyed on return and the list stays empty, so flows go nowhere
    // and no provider counts as active.
    if (status != LV_SUCCESS) {
        LOG_ERROR("Context provider's initialization failed");
        status = LV_FAILURE;
        return;
    }
    m_providers.push_back(std::move(provider));
}

void CPYXContextManager::OnFlow(const std::shared_ptr<PYXFlowObject>& flow) {
    for (const auto& provider : m_providers) {
        if (provider->IsActive()) {
            provider->OnFlow(flow);
        }
    }
}

// Rebuilt on each call, because peers come and go. The reference is to a member, so the next call
// changes what an earlier caller still holds.
const CDataCollectionPolicy& CPYXContextManager::GetRequiredFieldsPolicy() {
    FieldActions fields;
    for (const auto& provider : m_providers) {
        if (provider->IsActive()) {
            fields.merge(provider->GetRequiredFields());
        }
    }
    m_requiredFields.SetFields(fields, POLICY_INCLUDE_LISTED);
    return m_requiredFields;
}

bool CPYXContextManager::IsAnyProviderActive() const {
    return std::any_of(m_providers.begin(), m_providers.end(),
                       [](const auto& provider) { return provider->IsActive(); });
}
