/*
 * Decides from the profile's collection mode and the detected network whether flows may be
 * collected; an unknown mode, or an unlisted network in a restricted mode, means no.
 */
#include "Agent/Exporter/Exporter.h"

#include "Common/PYXProfile.h"
#include "Common/PYXTND.h"

bool CExporter::isFlowCollectionAllowed() {
    const TNDState network = CPYXTND::GetInstance().GetNetworkType();
    switch (CPYXProfile::GetInstance().GetCollectionMode()) {
    case ALL_NETWORKS:
        return true;
    case TRUSTED_NETWORK_ONLY:
        return network == TND_VPN || network == TND_TRUSTED;
    case UNTRUSTED_NETWORK_ONLY:
        return network == TND_UNTRUSTED;
    default:
        return false;
    }
}
