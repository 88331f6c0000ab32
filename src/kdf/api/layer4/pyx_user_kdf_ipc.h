#pragma once

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/LossTally.h"
#include "Platform/Runtime/Status.h"
#include "Platform/System/OwnFeed.h"
#include "Platform/System/UdpSockets.h"
#include "kdf/api/layer4/Datagrams.h"
#include "kdf/api/layer4/FeedRefusals.h"
#include "kdf/api/layer4/IntakePace.h"
#include "kdf/api/layer4/SenderCheck.h"

// Receives the flow collector's datagrams and hands the sound ones to two callbacks, one at a time, on a thread of its
// own: the listener thread. The daemon's own collector sends through the channel of OwnFeed, with the kernel's facts
// beside each flow; a feed of root's may send to a loopback port, and its flows have no facts. Datagrams are taken in
// batches of those that have arrived, and a third callback follows each batch. A pid notice on the own channel is
// handed over as soon as it arrives, also while a batch gathers. Owned by CKDF.
class PyxUserKdfIpc {
public:
    // `facts` is null for a flow from the loopback port.
    using FlowCallback = std::function<void(const APP_FLOW&, const FLOW_FACTS* facts)>;
    using PidCallback = std::function<void(const PYX_PID_INFO&)>;
    using BatchCallback = std::function<void()>;
    using ReviewCallback = std::function<void()>;

    // `onReview` is called once a second while the listener runs.
    PyxUserKdfIpc(uint16_t port, FlowCallback onFlow, PidCallback onPid, BatchCallback onBatch, ReviewCallback onReview,
                  LV_STATUSCODE& status);

    // Waits for the thread, however long a callback takes.
    ~PyxUserKdfIpc();

    bool Start();

    // The ends for the daemon's own collector to send on, once; empty after that, or if they could not be made.
    OwnFeed::Ends TakeOwnFeed() { return std::move(m_ownSending); }

    // Datagrams that have already arrived are still delivered. Whether the thread ended within a second.
    bool Stop();

private:
    struct Io;

    // Well below the flow queue, which is only told of new records after each batch.
    static constexpr size_t kBatchSize = 32;

    void ioservice_thread();
    void startReceive();
    void receiveBatch();
    size_t takeArrived();
    void takeNotices();
    void deliverBatch();
    void handleOwnReport(const UdpSockets::Arrival& arrival);
    void handleReceiveFrom(const UdpSockets::Arrival& arrival);
    void handleArrival(size_t index);
    void processPyxData(ByteView datagram);
    void processFlow(const APP_FLOW& flow);
    bool refuse(FeedRefusals::Kind kind);
    void gatherUnderLoad();
    void scheduleReview();
    void deliverRemainder();
    void countKernelDrops();

    const FlowCallback m_onFlow;
    const PidCallback m_onPid;
    const BatchCallback m_onBatch;
    const ReviewCallback m_onReview;
    const std::unique_ptr<Io> m_io;
    std::array<std::array<uint8_t, 1500>, kBatchSize> m_buffers{};
    std::array<UdpSockets::Arrival, kBatchSize> m_arrivals;
    size_t m_arrived = 0;
    size_t m_ownArrived = 0; // The first of those arrived came through the own channel.
    size_t m_handled = 0;
    OwnFeed::Ends m_own;
    OwnFeed::Ends m_ownSending;
    std::optional<SenderCheck> m_senders;
    bool m_stopping = false;
    bool m_gathered = false;
    size_t m_notices = 0; // In the batch being delivered.
    IntakePace m_pace{kBatchSize};
    uint32_t m_kernelDrops = 0;
    LossTally m_lost;
    FeedRefusals m_refusals;
    std::future<void> m_thread;
};
