/*
 * Writes the input to the profile's path and loads it; a profile that loads must keep the limits
 * of three settings, and its policy is then applied to one sample flow.
 */
#include <fstream>

#include "Common/PYXProfile.h"
#include "Common/PYXTND.h"
#include "Common/PYXUtils.h"
#include "Fuzzer.h"

// Loads the input as the profile, and puts a record through the rules of its policy.
void Fuzz(ByteView input) {
    Require(PYXUtils::CreatePYXDirectory() == LV_SUCCESS);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // LoadProfile reads it.
    std::ofstream(CPYXProfile::GetProfilePath(), std::ios::binary) << AsText(input);
    if (CPYXProfile::LoadProfile() != LV_SUCCESS) {
        return;
    }
    const CPYXProfile& profile = CPYXProfile::GetInstance();
    Require(profile.GetTemplateReportInterval() >= 5 && profile.GetMaxSize() >= 10 &&
            profile.GetAggInterval() <= 600000);

    CPYXTND::GetInstance().OnTrustedStateChange(TND_TRUSTED);
    const CDataCollectionPolicy policy = profile.GetCurrentDataCollectionPolicy();
    PYXFlowObject flow("host\\user", 1, false, "192.0.2.1", 40000, "192.0.2.2", 53, 17, 0, 0, 0, 0, 0, 0);
    bool allowed = true;
    policy.IsAllowed(flow, allowed);
    flow.ExcludeFields(policy);
    flow.AnonymiseFields(policy);
}
