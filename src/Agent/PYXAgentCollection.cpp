#include <filesystem>

#include "Agent/ContextManager/PYXContextManager.h"
#include "Agent/Exporter/OnPremExporter.h"
#include "Agent/FlowPolicies.h"
#include "Agent/PYXAgent.h"
#include "Caching/CacheEngine.h"
#include "Common/NetworkInterfaceManager.h"
#include "Common/OnPremPYXProfile.h"
#include "Platform/Runtime/Logger.h"

namespace {

// Interim reports are worth their cost only where they can be exported soon.
uint32_t chooseReportInterval(COLLECTION_MODE mode, TNDState network, uint32_t current) {
    if (mode == UNTRUSTED_NETWORK_ONLY || network == TND_UNTRUSTED) {
        return CPYXProfile::kNoLimit;
    }
    return network == TND_UNKNOWN ? current : CPYXProfile::GetInstance().GetIPFIXInterval();
}

bool collectsOn(TNDState network, COLLECTION_MODE mode) {
    return mode == ALL_NETWORKS || mode == (network == TND_TRUSTED ? TRUSTED_NETWORK_ONLY : UNTRUSTED_NETWORK_ONLY);
}

} // namespace

LV_STATUSCODE CPYXAgent::processStateProfileChanged() {
    LOG_INFO("Profile changed.");
    std::error_code unreadable;
    const bool exists = std::filesystem::exists(CPYXProfile::GetProfilePath(), unreadable);
    if (!exists) {
        LOG_INFO("PYX profile is missing, reseting to default values.");
        CPYXProfile::GetInstance().ResetToDefaults();
    } else if (const LV_STATUSCODE status = CPYXProfile::LoadProfile(); status != LV_SUCCESS) {
        LOG_ERROR("Loading profile failed, error: %d", status);
        return status;
    }

    UpdateProfilePolicy();
    if (m_cacheEngine) {
        m_cacheEngine->OnProfileStateChanged();
    }
    if (m_exporter) {
        m_exporter->OnProfileStateChanged();
    } else {
        initializeExporter();
    }
    m_monitor.OnProfileStateChange();
    if (exists) {
        LOG_INFO("New Profile loaded.");
    }
    processProfileOrTNDStateChanged();
    return exists ? LV_SUCCESS : LV_FAILURE;
}

void CPYXAgent::processProfileOrTNDStateChanged() {
    const COLLECTION_MODE mode = CPYXProfile::GetInstance().GetCollectionMode();
    const TNDState network = m_monitor.GetNetworkType();
    if (mode != OFF) {
        m_reportInterval = chooseReportInterval(mode, network, m_reportInterval);
        if (m_framework.SetFlowReportInterval(m_reportInterval) != LV_SUCCESS) {
            LOG_ERROR("SetFlowReportInterval failed");
        }
    }

    const std::lock_guard lock(m_collectionMutex);
    const bool failedToStart = m_collectionEnabled && !m_started;
    if (mode == m_lastMode && network == m_lastNetworkType && !m_reprocessPending && !failedToStart) {
        return;
    }
    m_lastMode = mode;
    m_lastNetworkType = network;
    m_collectionEnabled = collectsOn(network, mode);
    UpdateFlowCollection();
}

void CPYXAgent::processProvidersStateChanged() {
    const std::lock_guard lock(m_collectionMutex);
    if (m_contextManager) {
        m_providersActive = m_contextManager->IsAnyProviderActive();
        UpdateProviderPolicy(*m_contextManager);
    }
    UpdateFlowCollection();
}

// Without a valid profile the agent runs on without an exporter, until a profile change brings one.
LV_STATUSCODE CPYXAgent::initializeExporter() {
    if (m_exporter) {
        LOG_INFO("CPYXAgent::initilizeExporter Exporter was already up");
        return LV_SUCCESS;
    }
    if (const LV_STATUSCODE status = ProfileValid ? LV_SUCCESS : CPYXProfile::LoadProfile(); status != LV_SUCCESS) {
        LOG_ERROR("CPYXAgent::initializeExporter Loading profile failed, error: %d", status);
        return LV_SUCCESS;
    }
    const OnPremPYXProfile& profile = OnPremPYXProfile::GetInstance();
    try {
        m_exporter = std::make_unique<COnPremExporter>(*this, m_flowQueue, m_replayQueue, m_deliveredRows,
                                                       m_interfaceQueue, profile.GetTemplateReportInterval());
    } catch (const std::exception& error) {
        LOG_INFO("CPYXAgent::initializeExporter Failed to create Exporter object with an exception: %s", error.what());
        return LV_FAILURE;
    }
    const CollectorSettings collector = profile.GetCollectorSettings();
    LOG_INFO("Collector_Config:: IP: %s, Port: %u", collector.host.c_str(), collector.port);
    const LV_STATUSCODE status = m_exporter->Start();
    if (status != LV_SUCCESS) {
        LOG_ERROR("CPYXAgent::initializeExporter failed to start exporter thread");
        m_exporter.reset(); // Or the next attempt would take it for a running one.
    }
    return status;
}

void CPYXAgent::UpdateFlowCollection() {
    const std::lock_guard lock(m_collectionMutex);
    if (m_collectionEnabled || m_providersActive) {
        StartFlowCollection();
    } else {
        StopFlowCollection();
    }
}

LV_STATUSCODE CPYXAgent::ResumeFlowCollection() {
    const std::lock_guard lock(m_collectionMutex);
    return m_collectionEnabled || m_providersActive ? StartFlowCollection() : LV_SUCCESS;
}

LV_STATUSCODE CPYXAgent::StartFlowCollection() {
    const std::lock_guard lock(m_collectionMutex);
    if (const LV_STATUSCODE status = m_framework.EnableAppFlow(); status != LV_SUCCESS) {
        return status;
    }
    m_started = true;
    if (const LV_STATUSCODE status = CNetworkInterfaceManager::GetInstance().Start(m_interfaceQueue);
        status != LV_SUCCESS && status != LV_ALREADY_RUNNING) {
        LOG_ERROR("Start Network Interface Manager failed");
    }
    return LV_SUCCESS;
}

void CPYXAgent::StopFlowCollection() {
    const std::lock_guard lock(m_collectionMutex);
    if (m_started) {
        CNetworkInterfaceManager::GetInstance().Stop();
    }
    if (m_framework.DisableAppFlow() == LV_SUCCESS) {
        m_started = false;
    }
}

void CPYXAgent::forwardNetworkChange() {
    const std::lock_guard lock(m_collectionMutex);
    if (m_started) {
        m_framework.NotifyNetworkChange();
    }
}

bool CPYXAgent::IsFlowCollectionAllowed() {
    return CExporter::isFlowCollectionAllowed();
}
