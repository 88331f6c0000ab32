#pragma once

#include <atomic>

#include "Agent/ExportStatus.h"
#include "Common/ObserverList.h"

// Plays the agent for an exporter or a cache engine.
class FakeRegistrar final : public IExportStatusRegistrar {
public:
    LV_STATUSCODE RegisterForExportStatusChange(IExportStatusObserver* observer) override {
        return m_observers.Connect(observer);
    }
    LV_STATUSCODE DeRegisterForExportStatusChange(IExportStatusObserver* observer) override {
        return m_observers.Disconnect(observer);
    }
    bool GetCurrentExportStatus() const override { return m_allowed; }
    void OnExporterConnected() override { ++m_connections; }

    int Connections() const { return m_connections; }

    void AllowExport(bool allowed) {
        m_allowed = allowed;
        m_observers.Emit(&IExportStatusObserver::OnExportStatusChange,
                         allowed ? IExportStatusObserver::EXPORT_ALLOWED : IExportStatusObserver::EXPORT_NOT_ALLOWED);
    }

private:
    std::atomic<bool> m_allowed = false;
    std::atomic<int> m_connections = 0;
    ObserverList<IExportStatusObserver> m_observers;
};
