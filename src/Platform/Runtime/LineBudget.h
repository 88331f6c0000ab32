#pragma once

#include <chrono>
#include <cstdint>

// Lets at most so many lines of one kind into the log in a minute, so that many files cannot fill it; the caller counts
// what it leaves out. One thread at a time.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineBudget(uint32_t perMinute) : m_perMinute(perMinute) {}

    // Whether a line may go now; it is then counted.
    bool Take(Clock::time_point now) {
        if (now - m_minuteStart >= std::chrono::minutes(1)) {
            m_minuteStart = now;
            m_lines = 0;
        }
        if (m_lines == m_perMinute) {
            return false;
        }
        ++m_lines;
        return true;
    }

private:
    const uint32_t m_perMinute;
    Clock::time_point m_minuteStart;
    uint32_t m_lines = 0;
};
