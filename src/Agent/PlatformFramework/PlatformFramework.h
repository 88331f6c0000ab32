#pragma once

#include "Platform/Runtime/Status.h"
#include "kdf/api/layer4/Datagrams.h"

// All that the platform framework knows of the agent.
class IFlowConsumer {
public:
    // All four on the listener thread. `facts` is null for a flow that did not come from the daemon's own collector.
    virtual void OnFlowUpdate(const APP_FLOW& datagram, const FLOW_FACTS* facts) = 0;
    virtual void OnPidUpdate(const PYX_PID_INFO& datagram) = 0;
    // After the datagrams that arrived together have all been handed over, so that what is done for each of them can be
    // done once for all: waking the consumers of the records, asking which processes have ended.
    virtual void OnDatagramsHandled() = 0;
    // Once a second, whether datagrams arrive or not: a count held back until a burst has ended is told then.
    virtual void OnReview() = 0;

    // The collector has been replaced: start collection again if it is wanted. On the re-initialise thread.
    virtual LV_STATUSCODE ResumeFlowCollection() = 0;

protected:
    ~IFlowConsumer() = default;
};

// The agent's way to the flow collector. Any thread, except that Initialize, DoCleanUp and StopReInitializeThread wait
// for threads that call the consumer, and so must be called without a lock that the consumer takes.
class IPlatformFramework {
public:
    virtual ~IPlatformFramework() = default;

    virtual LV_STATUSCODE Initialize(IFlowConsumer& agent) = 0;
    virtual LV_STATUSCODE Uninitialize() = 0;
    virtual void DoCleanUp() = 0;
    virtual void StopReInitializeThread() = 0;

    virtual LV_STATUSCODE EnableAppFlow() = 0;
    virtual LV_STATUSCODE DisableAppFlow() = 0;
    virtual LV_STATUSCODE SetFlowReportInterval(uint32_t seconds) = 0;
    virtual LV_STATUSCODE NotifyNetworkChange() = 0;
    virtual LV_STATUSCODE Reserved() { return LV_SUCCESS; }
};
