#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

// How long the listener thread leaves a dense stream of datagrams to gather before it takes the next batch. Waking up
// costs far more than handling a datagram, so the more that gather, the cheaper each flow. But a pid notice must be
// handled at once, for a short-lived process is looked up while it still exists, and where one came another may
// follow. So a stream without notices gathers for as long as a few batches take to arrive at the rate of the last
// window, at most kMaxGather, and one with notices in this window or the last only for as long as one batch takes, at
// most kMaxGatherWithNotices. The first notice after a spell without any may thus wait kMaxGather. A sparse stream does
// not gather, and nor does one whose sender holds more than kMostHeldBack reports back: it sends only while little is
// unread, so what would gather does not come, and the sender's backlog overflows instead. Listener thread only.
class IntakePace {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kWindow = std::chrono::milliseconds(100);
    static constexpr uint32_t kDenseStream = 100; // Datagrams in one window.
    static constexpr size_t kQuietBatches = 3;
    static constexpr std::chrono::microseconds kMaxGather = std::chrono::milliseconds(12);
    static constexpr std::chrono::microseconds kMaxGatherWithNotices = std::chrono::milliseconds(4);
    static constexpr size_t kMostHeldBack = 32;

    explicit IntakePace(size_t batchSize) : m_batchSize(batchSize) {}

    // A batch of `arrived` datagrams was taken, `notices` of them pid notices, while the sender held `heldBack` reports
    // back. Returns how long to let the next ones gather: zero when a full batch may have left more behind, when the
    // stream is sparse, when nothing came while they gathered, or when the sender waits for them to be read. After full
    // batches the socket is empty, but more is on its way.
    std::chrono::microseconds Taken(Clock::time_point now, size_t arrived, size_t notices, size_t heldBack) {
        const bool afterFullBatch = std::exchange(m_afterFullBatch, arrived >= m_batchSize);
        if (now - m_windowStart > kWindow) {
            m_windowStart = now;
            m_last = std::exchange(m_current, {});
        }
        m_current.datagrams += static_cast<uint32_t>(arrived);
        m_current.notices += static_cast<uint32_t>(notices);
        const uint32_t perWindow = std::max(m_current.datagrams, m_last.datagrams);
        if (arrived >= m_batchSize || (arrived == 0 && !afterFullBatch) || perWindow <= kDenseStream ||
            heldBack > kMostHeldBack) {
            return {};
        }
        const bool quiet = m_current.notices == 0 && m_last.notices == 0;
        const size_t batches = quiet ? kQuietBatches : 1;
        const auto batchTime = std::chrono::duration_cast<std::chrono::microseconds>(kWindow) *
                               static_cast<int64_t>(batches * m_batchSize) / perWindow;
        return std::min(batchTime, quiet ? kMaxGather : kMaxGatherWithNotices);
    }

private:
    struct Window {
        uint32_t datagrams = 0;
        uint32_t notices = 0;
    };

    const size_t m_batchSize;
    bool m_afterFullBatch = false;
    Clock::time_point m_windowStart;
    Window m_current;
    Window m_last;
};
