#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Agent/PlatformFramework/PlatformFramework.h"
#include "Common/Clock.h"
#include "Platform/FlowCollector/PyxApi.h"

class PyxUserKdfIpc;

using PyxApiFactory = std::function<std::unique_ptr<IPyxApi>()>;

// Owns the flow listener and the collector's API object, and replaces both, on the re-initialise thread, when the
// collector reports a disruption.
class CKDF final : public IPlatformFramework, public IKdfApiCB {
public:
    static CKDF& GetInstance();

    explicit CKDF(PyxApiFactory createApi, Clock& clock = Clock::System());
    ~CKDF() override;

    LV_STATUSCODE Initialize(IFlowConsumer& agent) override;
    LV_STATUSCODE Uninitialize() override { return callKDFApi(Operation::Uninitialize); }
    void DoCleanUp() override;

    // For good: later disruptions start no thread.
    void StopReInitializeThread() override;

    LV_STATUSCODE EnableAppFlow() override { return callKDFApi(Operation::Enable); }
    LV_STATUSCODE DisableAppFlow() override { return callKDFApi(Operation::Disable); }
    LV_STATUSCODE NotifyNetworkChange() override { return callKDFApi(Operation::NetworkChange); }

    // Passes on a changed value only.
    LV_STATUSCODE SetFlowReportInterval(uint32_t seconds) override;

    void OnKdfDisruption() override;

private:
    enum class Operation { Enable, Disable, NetworkChange, SetInterval, Uninitialize };

    LV_STATUSCODE startListener();
    LV_STATUSCODE createApi();
    LV_STATUSCODE callKDFApi(Operation operation);
    bool runOperation(Operation operation);

    void reinitialize();
    bool replaceCollector();
    bool pause(uint32_t milliseconds);

    const PyxApiFactory m_createApi;
    Clock& m_clock;

    // These belong to the main thread before and after the re-initialise thread runs, and to that thread meanwhile.
    IFlowConsumer* m_agent = nullptr;
    std::unique_ptr<PyxUserKdfIpc> m_listener;

    std::recursive_mutex m_apiMutex;
    std::unique_ptr<IPyxApi> m_api;
    uint32_t m_reportInterval = 0;

    std::atomic<int32_t> m_reinitializeCount = 0; // Disruptions that the thread has yet to get over.
    boost_ext::condition_event m_stopReinitialize{false};
    std::mutex m_threadMutex;
    std::thread m_reinitializeThread;
};
