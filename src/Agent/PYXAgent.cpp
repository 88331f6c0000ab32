#include "Agent/PYXAgent.h"

#include "Agent/ContextManager/PYXContextManager.h"
#include "Agent/Exporter/Exporter.h"
#include "Agent/FlowPolicies.h"
#include "Agent/PhoneHomeStats.h"
#include "Caching/CacheEngine.h"
#include "Common/FileMonitor.h"
#include "Common/NetworkInterfaceInfo.h"
#include "Common/PYXUtils.h"
#include "Common/UserInfo.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"

using LVRuntime::Utils::GetBuildTag;
using LVRuntime::Utils::GetBuildVersion;

namespace {

// The object is destroyed by the caller, which by then no longer holds the lock.
template <typename T>
std::unique_ptr<T> withdraw(std::unique_ptr<T>& member, StateLock& stateLock) {
    const std::lock_guard lock(stateLock);
    return std::move(member);
}

} // namespace

CPYXAgent::CPYXAgent(IPlatformFramework& framework, bool serviceMode)
    : m_framework(framework),
      m_serviceMode(serviceMode),
      m_ownPid(PYXUtils::GetCurrentProcessId()),
      m_profileMonitor(CreateFileMonitor()),
      m_vpnState(std::make_unique<VPNSharedState>()) {}

CPYXAgent::~CPYXAgent() = default;

LV_STATUSCODE CPYXAgent::MainThreadProc() {
    LOG_INFO("PYX service just started (y) version %s %s", GetBuildVersion().c_str(), GetBuildTag().c_str());
    LV_STATUSCODE status = LV_FAILURE;
    try {
        status = startUp();
        if (status == LV_SUCCESS) {
            runMainLoop();
        }
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
        status = LV_FAILURE;
    }
    doCleanUp();
    LOG_INFO("PYX service shutdown. Exiting now version %s %s", GetBuildVersion().c_str(), GetBuildTag().c_str());
    return status;
}

LV_STATUSCODE CPYXAgent::startUp() {
    ILogger::InitialiseDebugLogging(PYXUtils::GetDataDirectory() + "/pyx_dbg.conf");
    m_statistics = std::make_unique<CPhoneHomeStats>();
    if (PYXUtils::CreatePYXDirectory() != LV_SUCCESS) {
        LOG_ERROR("CPYXAgent::MainThreadProc failed to create PYXDirectory");
        return LV_FAILURE;
    }
    if (const LV_STATUSCODE status = m_framework.Initialize(*this); status != LV_SUCCESS) {
        LOG_ERROR("Initialize PlatformFramework failed");
        return status;
    }
    onProvidersEvent();
    if (const LV_STATUSCODE status = m_monitor.Start(); status != LV_SUCCESS) {
        LOG_ERROR("Unable to start network state/type detector");
        return status;
    }
    m_monitor.RegisterForNetworkChange(this);
    onProfileEvent();
    return startConsumers();
}

LV_STATUSCODE CPYXAgent::startConsumers() {
    // Before the lock is taken, since the listener may already hold it and wait for the queue to be drained.
    LV_STATUSCODE status = LV_FAILURE;
    auto cacheEngine =
        std::make_unique<CCacheEngine>(*this, m_flowQueue, m_replayQueue, m_deliveredRows, m_interfaceQueue, status);
    const std::lock_guard lock(m_stateLock);
    m_cacheEngine = std::move(cacheEngine);
    if (status != LV_SUCCESS) {
        LOG_ERROR("Unable to setup Cache Engine");
        return LV_FAILURE;
    }
    if (m_profileMonitor->StartMonitor(m_events[EVENT_PROFILE], CPYXProfile::GetProfilePath()) != LV_SUCCESS) {
        LOG_ERROR("Start Monitor Failed");
        return LV_FAILURE;
    }
    if (initializeExporter() != LV_SUCCESS) {
        LOG_ERROR("CPYXAgent::MainThreadProc failed to initialize exporter");
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

void CPYXAgent::runMainLoop() {
    std::array<boost_ext::condition_event*, EVENT_COUNT> events{};
    for (size_t index = 0; index < events.size(); ++index) {
        events[index] = &m_events[index];
    }
    while (true) {
        switch (WaitForMultipleObjects(events, false, INFINITE)) {
        case EVENT_SHUTDOWN:
            LOG_INFO("PYXAgent: PYXShutdownEvent received.\n");
            return;
        case EVENT_PROFILE:
            onProfileEvent();
            break;
        case EVENT_TRUST:
            onTrustEvent();
            break;
        case EVENT_VPN:
            onVpnEvent();
            break;
        case EVENT_NETWORK:
            onNetworkEvent();
            break;
        case EVENT_PROVIDERS:
            onProvidersEvent();
            break;
        case EVENT_EXPORTER:
            onExporterEvent();
            break;
        case EVENT_CONSOLE_USER:
            CUserInfo::GetInstance().SetRefreshNeeded();
            break;
        default:
            break;
        }
    }
}

void CPYXAgent::onProfileEvent() {
    const std::lock_guard lock(m_stateLock);
    processStateProfileChanged();
}

void CPYXAgent::onTrustEvent() {
    LOG_INFO("New Trusted State: %s", GetCurrentExportStatus() ? "TRUSTED" : "UNTRUSTED");
    const std::lock_guard lock(m_stateLock);
    NotifyExportStatus();
    processProfileOrTNDStateChanged();
    UpdateProfilePolicy();
}

void CPYXAgent::onVpnEvent() {
    if (const auto tunnel = m_monitor.GetTunnelState(); tunnel != STATE_CONNECTED && tunnel != STATE_DISCONNECTED) {
        return;
    }
    const std::lock_guard lock(m_stateLock);
    NotifyVPNSharedState();
    processProfileOrTNDStateChanged();
    UpdateProfilePolicy();
}

void CPYXAgent::onNetworkEvent() {
    CNetworkInterfaceInfo::GetInstance().PopulateDNSSuffix(true);
    forwardNetworkChange();
    if (m_reprocessPending) {
        const std::lock_guard lock(m_stateLock);
        processStateProfileChanged();
        m_reprocessPending = false; // Still under the lock, or the very next flow could raise it in vain.
    }
}

void CPYXAgent::onProvidersEvent() {
    const std::lock_guard lock(m_stateLock);
    processProvidersStateChanged();
}

// Not under the state lock, which the listener may hold while it waits for room in the queue.
void CPYXAgent::onExporterEvent() {
    const std::lock_guard lock(m_collectionMutex);
    if (m_reprocessPending.exchange(false)) {
        LOG_INFO("The exporter exports again. Turning on flow collection.");
        UpdateFlowCollection();
    }
}

void CPYXAgent::OnVPNStateChange(const VPNSharedState& state) {
    {
        const std::lock_guard lock(m_vpnMutex);
        *m_vpnState = state;
    }
    m_events[EVENT_VPN].Set();
}

LV_STATUSCODE CPYXAgent::RegisterForExportStatusChange(IExportStatusObserver* observer) {
    return m_observers.Connect(observer);
}

LV_STATUSCODE CPYXAgent::DeRegisterForExportStatusChange(IExportStatusObserver* observer) {
    return m_observers.Disconnect(observer);
}

void CPYXAgent::NotifyExportStatus() {
    m_observers.Emit(&IExportStatusObserver::OnExportStatusChange, GetCurrentExportStatus()
                                                                       ? IExportStatusObserver::EXPORT_ALLOWED
                                                                       : IExportStatusObserver::EXPORT_NOT_ALLOWED);
}

void CPYXAgent::NotifyVPNSharedState() {
    const std::lock_guard lock(m_vpnMutex);
    m_observers.Emit(&IExportStatusObserver::OnVPNSharedStateChange, *m_vpnState);
}

void CPYXAgent::doCleanUp() {
    m_profileMonitor.reset();
    withdraw(m_contextManager, m_stateLock);
    m_framework.StopReInitializeThread();
    m_monitor.DeRegisterForNetworkChange(this);

    // The intake ends first: a flow that is queued after the cache engine has gone would be lost.
    StopFlowCollection();
    if (m_framework.Uninitialize() != LV_SUCCESS) {
        LOG_ERROR("Uninitialize PlatformFramework failed");
    }
    m_framework.DoCleanUp();
    reportDroppedFlows(m_droppedFlows.Take());

    // Then the exporter, which hands back what it could not send, and then the cache engine, which stores all that the
    // queues hold.
    withdraw(m_exporter, m_stateLock);
    withdraw(m_cacheEngine, m_stateLock);
    m_monitor.Stop();

    const std::lock_guard lock(m_stateLock);
    m_lastMode = UNKNOWN;
    m_lastNetworkType = TND_UNKNOWN;
}
