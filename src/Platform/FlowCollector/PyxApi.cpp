#include "Platform/FlowCollector/PyxApi.h"

#include <cerrno>
#include <system_error>

#include "Platform/FlowCollector/FlowCollector.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/System/OpenFiles.h"

namespace {

// A lack of descriptors or memory says nothing of the kernel's features, so it gets no advice about them.
int explainFailure(const std::system_error& error) {
    const int code = error.code().value();
    if (code == EPERM) {
        LOG_ERROR(
            "The flow collector lacks privileges. Run the agent as root, with CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN.");
        return kPyxApiApprovalRequired;
    }
    if (code == EMFILE || code == ENFILE || code == ENOMEM) {
        LOG_ERROR("The flow collector cannot start: %s.", OpenFiles::ErrorText(error).c_str());
        return kPyxApiFailure;
    }
    LOG_ERROR(
        "The flow collector cannot start: %s. Use Linux 5.15 or later, built with CONFIG_CGROUP_BPF, CONFIG_BPF_EVENTS "
        "and CONFIG_DEBUG_INFO_BTF, and mount cgroup2 at /sys/fs/cgroup or /sys/fs/cgroup/unified.",
        error.what());
    return kPyxApiFailure;
}

class PyxApi final : public IPyxApi {
public:
    int OpenPlugin(IKdfApiCB& callback) override {
        return m_callback.exchange(&callback) != nullptr ? kPyxApiAlreadyOpen : kPyxApiSuccess;
    }

    int ClosePlugin() override {
        m_callback = nullptr;
        return kPyxApiSuccess;
    }

    // No kernel module is involved.
    bool IsKernelExtension() const override { return false; }

    int TryLoadKDF() override {
        try {
            Probes().Attach();
            return kPyxApiSuccess;
        } catch (const std::system_error& error) {
            return explainFailure(error);
        }
    }

    int EnableAppFlow(const APPFLOW_ENDPOINT& endpoint) override {
        if (endpoint.kind != kEndpointUdp || endpoint.family != kFamilyIPv4 || endpoint.port == 0) {
            return kPyxApiInvalidArgument;
        }
        try {
            if (!m_collector || m_collector->HasFailed()) {
                load();
            }
            m_collector->Enable(endpoint);
            return kPyxApiSuccess;
        } catch (const std::system_error& error) {
            return explainFailure(error);
        }
    }

    int UseOwnFeed(OwnFeed::Ends sending) override {
        m_ownFeed = std::move(sending);
        return kPyxApiSuccess;
    }

    int DisableAppFlow() override {
        if (m_collector) {
            m_collector->Disable();
        }
        return kPyxApiSuccess;
    }

    // The hooks sit on sockets, not on interfaces, so they have nothing to catch up with.
    int NotifyNetworkChange() override { return kPyxApiSuccess; }

    int SetFlowReportInterval(uint32_t seconds) override {
        m_interval = std::chrono::seconds(seconds);
        if (m_collector) {
            m_collector->SetInterval(m_interval);
        }
        return kPyxApiSuccess;
    }

    int Uninitialize() override {
        m_collector.reset();
        return kPyxApiSuccess;
    }

    int StartEncryptedDnsHandling() override { return kPyxApiNotSupported; }

private:
    void load() {
        m_collector.reset();
        m_collector = std::make_unique<FlowCollector>(
            [this] {
                if (IKdfApiCB* callback = m_callback) {
                    callback->OnKdfDisruption();
                }
            },
            m_ownFeed ? m_ownFeed.Duplicate() : OwnFeed::Ends{});
        m_collector->SetInterval(m_interval);
    }

    std::atomic<IKdfApiCB*> m_callback = nullptr;
    std::chrono::seconds m_interval{};
    OwnFeed::Ends m_ownFeed; // A collector that fails is replaced, and its successor sends through the same channel.
    std::unique_ptr<FlowCollector> m_collector;
};

} // namespace

std::unique_ptr<IPyxApi> CPyxApiClassFactory::CreateInstance() {
    return std::make_unique<PyxApi>();
}
