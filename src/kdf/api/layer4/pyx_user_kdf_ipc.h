#pragma once

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/LossTally.h"
#include "Platform/Runtime/Status.h"
#include "kdf/api/layer4/Datagrams.h"
#include "kdf/api/layer4/SenderCheck.h"

// Receives the flow collector's datagrams on a loopback port and hands the sound ones to two callbacks, one at a time,
// on a thread of its own: the listener thread. Owned by CKDF.
class PyxUserKdfIpc {
public:
    using FlowCallback = std::function<void(const APP_FLOW&)>;
    using PidCallback = std::function<void(const PYX_PID_INFO&)>;

    PyxUserKdfIpc(uint16_t port, FlowCallback onFlow, PidCallback onPid, LV_STATUSCODE& status);

    // Waits for the thread, however long a callback takes.
    ~PyxUserKdfIpc();

    bool Start();

    // Datagrams that have already arrived are still delivered. Whether the thread ended within a second.
    bool Stop();

private:
    struct Io;

    void ioservice_thread();
    void startReceive();
    void handleReceiveFrom(size_t size);
    void processPyxData(ByteView datagram);
    void gatherUnderLoad();
    void scheduleReview();
    void deliverRemainder();
    void countKernelDrops();

    const FlowCallback m_onFlow;
    const PidCallback m_onPid;
    const std::unique_ptr<Io> m_io;
    std::array<uint8_t, 1500> m_buffer{};
    std::optional<SenderCheck> m_senders;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_loadWindowStart;
    uint32_t m_loadWindowCount = 0;
    uint32_t m_kernelDrops = 0;
    LossTally m_lost;
    std::future<void> m_thread;
};
