#pragma once

#include "Agent/Exporter/Exporter.h"
#include "Common/Clock.h"

// Exports to the collector that the profile names, over UDP or DTLS.
class COnPremExporter final : public CExporter {
public:
    // Throws std::system_error when the process is out of descriptors.
    COnPremExporter(IExportStatusRegistrar& registrar, FlowQueue& flows, ReplayQueue& replay,
                    InterfaceQueue& interfaces, uint32_t templateIntervalMinutes, Clock& clock = Clock::System());
    ~COnPremExporter() override;

    void OnExportStatusChange(EXPORTER_STATUS status) override;
    void OnVPNSharedStateChange(const VPNSharedState& state) override;
    void OnProfileStateChanged() override;
    LV_STATUSCODE Stop() override;

private:
    LV_STATUSCODE threadproc() override;
};
