#include "Caching/CacheEngine.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "Caching/DBMigration.h"
#include "Caching/PluginMgr/CompressionPlugin.h"
#include "Caching/PluginMgr/ObfuscationPlugin.h"
#include "Caching/SQLiteEngine.h"
#include "Platform/Runtime/Logger.h"

CCacheEngine::CCacheEngine(IExportStatusRegistrar& registrar, FlowQueue& flowQueue, ReplayQueue& replayQueue,
                           DeliveredRows& delivered, InterfaceQueue& interfaceQueue, LV_STATUSCODE& status,
                           Clock& clock)
    : m_registrar(registrar),
      m_flowQueue(flowQueue),
      m_replayQueue(replayQueue),
      m_delivered(delivered),
      m_interfaceQueue(interfaceQueue),
      m_clock(clock) {
    status = initializePlugins();
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to initialize PYX Plugins");
        cleanUp();
        return;
    }
    openStore();
    buildMigrationChain();
    m_registrar.RegisterForExportStatusChange(this);
    m_exporting = m_registrar.GetCurrentExportStatus();
    try {
        m_thread = std::thread([this] { runCatching(&CCacheEngine::MainThread); });
    } catch (const std::system_error& error) {
        LOG_ERROR("Caught exception: %s", error.what());
        m_registrar.DeRegisterForExportStatusChange(this);
        status = LV_FAILURE;
    }
}

CCacheEngine::~CCacheEngine() {
    Stop();
}

LV_STATUSCODE CCacheEngine::Stop() {
    if (m_thread.joinable()) {
        m_registrar.DeRegisterForExportStatusChange(this);
        m_shutdown.Set();
        m_thread.join();
        runCatching(&CCacheEngine::storeRemainingRecords);
        reportPurged(m_purged.Take());
    }
    cleanUp();
    return LV_SUCCESS;
}

LV_STATUSCODE CCacheEngine::SetStopFlag() {
    m_stop = true;
    return LV_SUCCESS;
}

void CCacheEngine::OnExportStatusChange(EXPORTER_STATUS status) {
    m_exporting = status == EXPORT_ALLOWED;
    m_statusChanged.Set();
}

LV_STATUSCODE CCacheEngine::initializePlugins() {
    LV_STATUSCODE status = LV_FAILURE;
    m_compression = std::make_unique<CCompressionPlugin>();
    m_obfuscation = std::make_unique<CObfuscationPlugin>(status);
    m_plugins = std::make_unique<CPluginMgr>();
    m_plugins->AddPlugin(m_compression.get());
    m_plugins->AddPlugin(m_obfuscation.get());
    return status == LV_SUCCESS || status == LV_PARTIAL_SUCCESS ? LV_SUCCESS : LV_FAILURE;
}

void CCacheEngine::destroyPlugins() {
    m_plugins.reset();
    m_obfuscation.reset();
    m_compression.reset();
}

void CCacheEngine::cleanUp() {
    m_store.reset();
    destroyPlugins();
}

void CCacheEngine::runCatching(void (CCacheEngine::*step)()) {
    try {
        (this->*step)();
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
    }
}

void CCacheEngine::MainThread() {
    LOG_INFO("Main Caching Thread Started");
    const LV_STATUSCODE status = m_store ? whenFree(&CCacheEngine::checkDatabase) : LV_SUCCESS;
    if (status != LV_SUCCESS) {
        // Stopped while another process held the database: that is left as it was.
        if (status != LV_BUSY) {
            cleanUp();
        }
        return;
    }
    // A full disk may have room later; what else keeps the tables from being made at the start stays.
    if (m_store && !m_stop) {
        if (const LV_STATUSCODE ready = whenFree(&CCacheEngine::prepareDatabase);
            ready != LV_SUCCESS && ready != LV_NO_ROOM && ready != LV_BUSY) {
            doWithoutCache();
        }
    }
    if (!m_store) {
        const std::array shutdown{&m_shutdown};
        m_clock.WaitForAny(shutdown, INFINITE);
        return;
    }
    const std::array events{&m_shutdown, &m_profileChanged, &m_statusChanged};
    for (uint32_t timeout = 0; !m_stop;) {
        const uint32_t event = m_clock.WaitForAny(events, timeout);
        if (event == EVENT_SHUTDOWN) {
            LOG_INFO("Shutdown signaled. Shutting down main thread");
            m_stop = true;
        } else if (event == WAIT_FAILED) {
            LOG_ERROR("WaitForMultipleObjects failed (code: %d). Shutting down main thread", -1);
            m_stop = true;
        } else {
            timeout = runPhase();
        }
    }
    LOG_INFO("Exiting Main Caching Thread");
}

// Returns how long to wait before the next one, unless the status or the profile changes first.
// Another user may have put something at the name of the journal, which SQLite makes for each transaction, since
// the database was opened; that is looked for before the phase that follows a failure.
uint32_t CCacheEngine::runPhase() {
    if (std::exchange(m_phaseFailed, false)) {
        CSQLiteEngine::RemoveWhatIsNotOurs();
    }
    const LV_STATUSCODE ready = whenFree(&CCacheEngine::prepareDatabase);
    if (m_stop) {
        return INFINITE;
    }
    // The next change of network may be days away, and a full disk or a database held by another process seldom
    // stays so for that long.
    if (m_exporting) {
        LOG_INFO("Exporting is enabled");
        m_phaseFailed = ready != LV_SUCCESS || onExporting() != LV_SUCCESS;
        if (m_phaseFailed) {
            LOG_ERROR(
                "Error encountered while pumping data to the Cache Queue, waiting for shutdown/network change event");
        }
    } else {
        LOG_INFO("Exporting is disabled");
        m_phaseFailed = ready != LV_SUCCESS || onCaching() != LV_SUCCESS;
        if (m_phaseFailed) {
            LOG_ERROR(
                "Error encountered while caching data into the database, waiting for shutdown/network change event");
        }
    }
    return m_phaseFailed ? kRetryDelay.count() : INFINITE;
}

uint32_t CCacheEngine::millisecondsUntil(Clock::TimePoint time) const {
    return std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(time - m_clock.Now()).count(), 0);
}
