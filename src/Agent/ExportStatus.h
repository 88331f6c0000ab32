#pragma once

#include "Platform/Runtime/Status.h"

struct VPNSharedState;

// Called on the agent's main thread under its state lock: note the change, wake your own thread and return.
class IExportStatusObserver {
public:
    enum EXPORTER_STATUS : int32_t { EXPORT_NOT_ALLOWED = 0, EXPORT_ALLOWED = 1 };

    virtual ~IExportStatusObserver() = default;

    virtual void OnExportStatusChange(EXPORTER_STATUS status) = 0;
    virtual void OnVPNSharedStateChange(const VPNSharedState& state) = 0;
};

// All that the exporter and the cache engine know of the agent. Any thread.
class IExportStatusRegistrar {
public:
    virtual LV_STATUSCODE RegisterForExportStatusChange(IExportStatusObserver* observer) = 0;
    virtual LV_STATUSCODE DeRegisterForExportStatusChange(IExportStatusObserver* observer) = 0;
    virtual bool GetCurrentExportStatus() const = 0;

    // The exporter has connected to its collector, or goes on exporting to it. Only sets an event.
    virtual void OnExporterConnected() = 0;

protected:
    ~IExportStatusRegistrar() = default;
};
