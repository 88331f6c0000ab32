#pragma once

#include <algorithm>

#include "Common/Clock.h"

// How often full batches of live records may wake the exporter. A wake-up costs more than a message, so in a dense
// stream, where the batches were drained a moment before the last time too, they gather for up to 15 ms and go out
// together, about as long as the listener thread lets a dense stream gather; the first batch after a quiet spell goes
// out at once. Exporter thread only.
class BatchPace {
public:
    // What was due has gone out, or as much as could.
    void Drained(Clock::TimePoint now) {
        m_dense = now - m_drained < kDenseGap;
        m_drained = now;
    }

    // The end of the gathering, or `now` when there is none.
    Clock::TimePoint GatheredBy(Clock::TimePoint now) const {
        return m_dense ? std::max(now, m_drained + kGather) : now;
    }

private:
    static constexpr std::chrono::milliseconds kGather{15};
    static constexpr std::chrono::milliseconds kDenseGap{20};

    Clock::TimePoint m_drained;
    bool m_dense = false;
};
