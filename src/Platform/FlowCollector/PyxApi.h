#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/System/OwnFeed.h"
#include "kdf/api/layer4/Datagrams.h"

// The statuses of IPyxApi. The numbers appear in log lines.
inline constexpr int kPyxApiSuccess = 0;
inline constexpr int kPyxApiFailure = 1;
inline constexpr int kPyxApiAlreadyOpen = 2;
inline constexpr int kPyxApiInvalidArgument = 3;
inline constexpr int kPyxApiNotSupported = 4;
inline constexpr int kPyxApiApprovalRequired = 40; // The process lacks the privileges to load the collector.

inline constexpr uint32_t kEndpointUdp = 2;

// Where the collector sends its datagrams.
struct APPFLOW_ENDPOINT {
    uint32_t kind = kEndpointUdp;
    uint8_t reserved1[16]{};
    uint32_t family = kFamilyIPv4;
    uint8_t address[4]{127, 0, 0, 1};
    uint8_t reserved2[14]{};
    uint16_t port = kFlowFeedPort; // Host byte order.
};

static_assert(sizeof(APPFLOW_ENDPOINT) == 44 && offsetof(APPFLOW_ENDPOINT, family) == 20 &&
              offsetof(APPFLOW_ENDPOINT, address) == 24 && offsetof(APPFLOW_ENDPOINT, port) == 42);

class IKdfApiCB {
public:
    virtual ~IKdfApiCB() = default;

    // The collector has stopped working. Called on its own thread, which the API object's destructor joins: have
    // another thread release the object, and do not wait for that here.
    virtual void OnKdfDisruption() = 0;
};

// Drives the flow collector, which reports the machine's TCP and UDP flows as APP_FLOW datagrams and the processes
// that open network sockets as PYX_PID_INFO datagrams. The collector lives no longer than this object. Any thread, one
// at a time.
class IPyxApi {
public:
    virtual ~IPyxApi() = default;

    // From OpenPlugin until ClosePlugin, `callback` is told of disruptions. Neither starts or stops the reports.
    virtual int OpenPlugin(IKdfApiCB& callback) = 0;
    virtual int ClosePlugin() = 0;

    virtual bool IsKernelExtension() const = 0;

    // Tries whether the kernel takes the collector; nothing is reported. A failure is logged with its remedy.
    virtual int TryLoadKDF() = 0;

    // Loads the collector if need be. While reports are enabled already, no open flow is lost by it.
    virtual int EnableAppFlow(const APPFLOW_ENDPOINT& endpoint) = 0;

    // Collectors loaded from now on send their reports through these sending ends of the daemon's own channel, each
    // flow with the kernel's facts beside it, and not to the endpoint, which they still guard.
    virtual int UseOwnFeed(OwnFeed::Ends /*sending*/) { return kPyxApiNotSupported; }

    // Stops observing and returns without waiting for the endpoint. Flows that have ended are still reported, in the
    // second that follows.
    virtual int DisableAppFlow() = 0;

    virtual int NotifyNetworkChange() = 0;

    // An open flow is reported, with its totals so far, every so many seconds; 0 means only when it has ended.
    virtual int SetFlowReportInterval(uint32_t seconds) = 0;

    // Disables reporting, waits until the last reports are sent (a second at most) and unloads the collector.
    virtual int Uninitialize() = 0;

    virtual int StartEncryptedDnsHandling() = 0;
};

class CPyxApiClassFactory {
public:
    static std::unique_ptr<IPyxApi> CreateInstance();
    static void ReleaseInstance(std::unique_ptr<IPyxApi>& api) { api.reset(); }
};
