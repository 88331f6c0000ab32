#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Common/Clock.h"

// Limits the bytes sent in each second. The first message of a second always passes, however large. Exporter thread
// only.
class Throttle {
public:
    // 0 is no limit.
    void SetRate(uint32_t bytesPerSecond) { m_rate = bytesPerSecond; }
    bool HasLimit() const { return m_rate != 0; }

    // Counts the bytes if they may be sent now. After one refusal everything is refused until WindowEnd.
    bool Admit(size_t bytes, Clock::TimePoint now) {
        if (now >= m_windowEnd) {
            m_windowEnd = now + std::chrono::seconds(1);
            m_windowBytes = bytes;
            return true;
        }
        m_windowBytes += bytes;
        return m_windowBytes <= m_rate;
    }

    Clock::TimePoint WindowEnd() const { return m_windowEnd; }

private:
    uint32_t m_rate = 0;
    uint64_t m_windowBytes = 0;
    Clock::TimePoint m_windowEnd;
};
