#include "Agent/FlowPolicies.h"

#include "Agent/ContextManager/PYXContextManager.h"
#include "Common/DataCollectionPolicy.h"
#include "Common/PYXProfile.h"

CDataCollectionPolicy g_profilePolicy;
CDataCollectionPolicy g_providerPolicy;
CDataCollectionPolicy g_mergedPolicy;

void UpdateProfilePolicy() {
    g_profilePolicy = CPYXProfile::GetInstance().GetCurrentDataCollectionPolicy();
    g_mergedPolicy.Merge(g_profilePolicy, g_providerPolicy);
}

void UpdateProviderPolicy(CPYXContextManager& contextManager) {
    g_providerPolicy = contextManager.GetRequiredFieldsPolicy();
    g_mergedPolicy.Merge(g_profilePolicy, g_providerPolicy);
}
