#pragma once

#include <atomic>
#include <string>

#include "Agent/ExportStatus.h"
#include "Agent/RecordQueues.h"
#include "Common/Startable.h"

// What the agent knows of an exporter: a thread that drains the three record queues while export is allowed. The agent
// owns it, and the registrar and the queues outlive it. The getters are for any thread, the rest for the main thread.
class CExporter : public IExportStatusObserver, public Startable {
public:
    enum ExporterState : int32_t {
        EXPORTER_ERROR = -1,    // Gave up connecting, until the profile or the export status changes.
        EXPORTER_EXPORTING = 0, // Connected.
        EXPORTER_STOPPED = 1,   // Not connected yet.
        EXPORTER_IDLE = 2,      // Connected with collection off; queued records are still sent.
    };

    virtual void OnProfileStateChanged() = 0;

    ExporterState GetExporterState() const { return m_exporterState; }

    // In minutes.
    uint32_t GetTemplateInterval() const { return m_templateInterval; }

    // Whether the collection mode covers the network that the endpoint is on. A VPN counts as trusted here.
    static bool isFlowCollectionAllowed();

protected:
    CExporter(std::string name, IExportStatusRegistrar& registrar, FlowQueue& flows, ReplayQueue& replay,
              InterfaceQueue& interfaces, uint32_t templateIntervalMinutes)
        : Startable(std::move(name)),
          m_registrar(registrar),
          m_flowQueue(flows),
          m_replayQueue(replay),
          m_interfaceQueue(interfaces),
          m_templateInterval(templateIntervalMinutes),
          m_exportAllowed(registrar.GetCurrentExportStatus()) {}

    IExportStatusRegistrar& m_registrar;
    FlowQueue& m_flowQueue;
    ReplayQueue& m_replayQueue;
    InterfaceQueue& m_interfaceQueue;
    std::atomic<ExporterState> m_exporterState = EXPORTER_STOPPED;
    std::atomic<uint32_t> m_templateInterval;
    std::atomic<bool> m_exportAllowed;
};
