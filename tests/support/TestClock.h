#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "Common/Clock.h"

// Time that runs `speed` times as fast as real time, can jump ahead, and can sleep as a machine does. It remembers the
// timeouts asked of it.
class TestClock : public Clock {
public:
    explicit TestClock(uint32_t speed = 1) : m_speed(speed) {}

    TimePoint Now() const override { return m_start + elapsed(); }

    BootTime SinceBoot() const override { return m_bootStart + elapsed() + std::chrono::milliseconds(m_sleptMs); }

    int64_t EpochSeconds() const override {
        return m_startSeconds +
               std::chrono::duration_cast<std::chrono::seconds>(elapsed() + std::chrono::milliseconds(m_sleptMs))
                   .count();
    }

    uint32_t WaitForAny(EventList events, uint32_t timeoutMs) override {
        if (timeoutMs == 0 || timeoutMs == INFINITE) {
            return Clock::WaitForAny(events, timeoutMs);
        }
        {
            const std::lock_guard lock(m_mutex);
            m_timeouts.push_back(timeoutMs);
        }
        return Clock::WaitForAny(events, (timeoutMs - 1) / m_speed + 1);
    }

    // A wait that is under way is not cut short.
    void Advance(std::chrono::milliseconds step) { m_jumpedMs += step.count(); }

    // The machine sleeps: the time goes by for the calendar, but not for timeouts.
    void Sleep(std::chrono::milliseconds step) { m_sleptMs += step.count(); }

    // Of all waits but polls and endless ones, in order.
    std::vector<uint32_t> Timeouts() const {
        const std::lock_guard lock(m_mutex);
        return m_timeouts;
    }

private:
    TimePoint::duration elapsed() const {
        return (Clock::Now() - m_start) * m_speed + std::chrono::milliseconds(m_jumpedMs);
    }

    const uint32_t m_speed;
    const TimePoint m_start = Clock::Now();
    const BootTime m_bootStart = Clock::SinceBoot();
    const int64_t m_startSeconds = Clock::EpochSeconds();
    std::atomic<int64_t> m_jumpedMs = 0;
    std::atomic<int64_t> m_sleptMs = 0;
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_timeouts;
};
