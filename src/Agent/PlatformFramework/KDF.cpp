#include "Agent/PlatformFramework/KDF.h"

#include <array>
#include <system_error>

#include "Platform/Runtime/Logger.h"
#include "kdf/api/layer4/pyx_user_kdf_ipc.h"

namespace {

constexpr const char* kPluginName = "PyxPlugin1.0";
constexpr uint32_t kFirstWaitMs = 2000;
constexpr uint32_t kLongestWaitMs = 128000;
constexpr int kCollectionAttempts = 8;

} // namespace

CKDF& CKDF::GetInstance() {
    static CKDF instance(CPyxApiClassFactory::CreateInstance);
    return instance;
}

CKDF::CKDF(PyxApiFactory createApi, Clock& clock) : m_createApi(std::move(createApi)), m_clock(clock) {}

CKDF::~CKDF() {
    StopReInitializeThread();
    DoCleanUp();
}

LV_STATUSCODE CKDF::Initialize(IFlowConsumer& agent) {
    m_agent = &agent;
    if (startListener() != LV_SUCCESS || createApi() != LV_SUCCESS) {
        return LV_FAILURE;
    }
    if (const std::lock_guard lock(m_apiMutex); m_api->UseOwnFeed(m_listener->TakeOwnFeed()) != kPyxApiSuccess) {
        LOG_WARNING("The flow collector reports through the loopback port, and without the kernel's facts");
    }
    LOG_INFO("Success: initialized kdf listener.");
    return LV_SUCCESS;
}

LV_STATUSCODE CKDF::startListener() {
    m_listener.reset(); // One from a failed attempt still holds the port.
    LV_STATUSCODE status = LV_FAILURE;
    try {
        m_listener =
            std::make_unique<PyxUserKdfIpc>(kFlowFeedPort, std::bind_front(&IFlowConsumer::OnFlowUpdate, m_agent),
                                            std::bind_front(&IFlowConsumer::OnPidUpdate, m_agent),
                                            std::bind_front(&IFlowConsumer::OnDatagramsHandled, m_agent),
                                            std::bind_front(&IFlowConsumer::OnReview, m_agent), status);
    } catch (const std::exception& error) {
        LOG_ERROR("Caught exception: %s", error.what());
    }
    if (status == LV_SUCCESS && !m_listener->Start()) {
        LOG_INFO("Failed to initialize kdf listener.");
        return LV_FAILURE;
    }
    return status;
}

LV_STATUSCODE CKDF::createApi() {
    const std::lock_guard lock(m_apiMutex);
    if (m_api) {
        return LV_SUCCESS;
    }
    m_api = m_createApi();
    if (!m_api) {
        LOG_ERROR("Error: unable to create instance of IPyxApi interface.\n");
        return LV_FAILURE;
    }
    LOG_INFO("Success: CreateInstance of IPyxApi\n");
    if (const int status = m_api->StartEncryptedDnsHandling(); status != kPyxApiSuccess) {
        LOG_WARNING("IPyxApi::StartEncryptedDnsHandling failed [%u]", status);
    }
    // A new object knows nothing of what its predecessor was told.
    if (m_reportInterval != 0) {
        callKDFApi(Operation::SetInterval);
    }
    return LV_SUCCESS;
}

void CKDF::DoCleanUp() {
    if (const std::lock_guard lock(m_apiMutex); m_api) {
        if (const int status = m_api->ClosePlugin(); status != kPyxApiSuccess) {
            LOG_ERROR("Error: unable to close socket plugin %s with error code %d\n", kPluginName, status);
        } else {
            LOG_INFO("Success: ClosePlugin()\n");
        }
        CPyxApiClassFactory::ReleaseInstance(m_api);
    }
    // Not under the lock: the listener thread may be about to disable the reports.
    m_listener.reset();
}

LV_STATUSCODE CKDF::SetFlowReportInterval(uint32_t seconds) {
    const std::lock_guard lock(m_apiMutex);
    return std::exchange(m_reportInterval, seconds) == seconds ? LV_SUCCESS : callKDFApi(Operation::SetInterval);
}

LV_STATUSCODE CKDF::callKDFApi(Operation operation) {
    const std::lock_guard lock(m_apiMutex);
    if (!m_api) {
        return LV_NOT_INITIALIZED;
    }
    if (operation == Operation::Uninitialize) {
        return m_api->Uninitialize() == kPyxApiSuccess ? LV_SUCCESS : LV_FAILURE;
    }
    if (const int status = m_api->OpenPlugin(*this); status != kPyxApiSuccess && status != kPyxApiAlreadyOpen) {
        LOG_ERROR("Error: unable to open socket plugin %s with error code %d\n", kPluginName, status);
        return LV_FAILURE;
    }
    LOG_INFO("Success: OpenPlugin(), plugin name=%s\n", kPluginName);
    if (!runOperation(operation)) {
        m_api->ClosePlugin();
        return LV_FAILURE;
    }
    return LV_SUCCESS;
}

bool CKDF::runOperation(Operation operation) {
    int status = kPyxApiSuccess;
    if (operation == Operation::Enable) {
        status = m_api->EnableAppFlow(APPFLOW_ENDPOINT{});
        if (status == kPyxApiSuccess) {
            LOG_INFO("Success: EnableAppFlow, plugin name=%s\n", kPluginName);
        } else {
            LOG_ERROR("Error: unable to enable appflow service or plugin %s with error code %d\n", kPluginName, status);
        }
    } else if (operation == Operation::Disable) {
        status = m_api->DisableAppFlow();
        if (status == kPyxApiSuccess) {
            LOG_INFO("Success: DisabledAppFlow, plugin name=%s\n", kPluginName);
        } else {
            LOG_ERROR("Error: unable to disable appflow service or plugin %s with error code %d\n", kPluginName,
                      status);
        }
    } else if (operation == Operation::SetInterval) {
        status = m_api->SetFlowReportInterval(m_reportInterval);
        if (status == kPyxApiSuccess) {
            LOG_INFO("Success: SetFlowReportInterval");
        } else {
            LOG_ERROR("Error: unable to set flow report interval with error code %d", status);
        }
    } else {
        status = m_api->NotifyNetworkChange();
    }
    return status == kPyxApiSuccess;
}

void CKDF::OnKdfDisruption() {
    LOG_INFO("Notified of KDF disruption");
    if (m_reinitializeCount++ != 0) {
        return;
    }
    const std::lock_guard lock(m_threadMutex);
    if (m_stopReinitialize.IsSignalled()) {
        return;
    }
    LOG_INFO("Starting thread to reload kdf");
    if (m_reinitializeThread.joinable()) {
        m_reinitializeThread.join();
    }
    try {
        m_reinitializeThread = std::thread([this] { reinitialize(); });
    } catch (const std::system_error& error) {
        LOG_ERROR("Failed to create new thread for kdf reload. Exception: %s, Errno : %d", error.what(),
                  error.code().value());
        m_reinitializeCount = 0;
    }
}

void CKDF::StopReInitializeThread() {
    std::thread thread;
    {
        const std::lock_guard lock(m_threadMutex);
        m_stopReinitialize.Set();
        thread.swap(m_reinitializeThread);
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void CKDF::reinitialize() {
    // The count stays above 0 when the new collector has failed too before this thread was done.
    while (replaceCollector() && --m_reinitializeCount != 0 && pause(kFirstWaitMs)) {
    }
}

// False when it was stopped.
bool CKDF::replaceCollector() {
    DoCleanUp();
    m_reinitializeCount = 1; // Every disruption so far came from the collector that is now gone.
    for (uint32_t wait = kFirstWaitMs; Initialize(*m_agent) != LV_SUCCESS; wait = std::min(2 * wait, kLongestWaitMs)) {
        if (!pause(wait)) {
            return false;
        }
    }
    for (int attempt = 1; m_agent->ResumeFlowCollection() != LV_SUCCESS && attempt < kCollectionAttempts; ++attempt) {
        if (!pause(kFirstWaitMs)) {
            return false;
        }
    }
    return true;
}

bool CKDF::pause(uint32_t milliseconds) {
    if (m_clock.WaitForAny(std::array{&m_stopReinitialize}, milliseconds) == 0) {
        LOG_INFO("CKDF::reinitialize Shutdown event signalled.");
        return false;
    }
    return true;
}
