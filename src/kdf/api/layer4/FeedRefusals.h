#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "Platform/Runtime/LossTally.h"

// The damaged datagrams that the listener ignored, by kind. The first of a kind after a quiet minute is told at once,
// by the caller, in a line that says what was wrong with it; the rest are told in one line a minute with their count,
// and at the stop. So a feed that sends nothing else costs the log at most kKinds lines a minute. Listener thread only,
// but InAll from any.
class FeedRefusals {
public:
    using Clock = LossTally::Clock;

    enum Kind {
        kTooShort,
        kTooLong,
        kUnknownType,
        kFlowVersion,
        kFlowLength,
        kFamily,
        kProtocol,
        kNoticeVersion,
        kNoticeLength,
        kKinds
    };

    // Counts one; true when it is to be told at once.
    bool Refuse(Kind kind, Clock::time_point now);

    void ReportDue(Clock::time_point now);
    void ReportAtStop();

    // Of every listener in the process so far.
    static uint64_t InAll() { return s_inAll.load(std::memory_order_relaxed); }

private:
    static void report(Kind kind, uint64_t count);

    static inline std::atomic<uint64_t> s_inAll = 0;
    std::array<LossTally, kKinds> m_tallies;
};
