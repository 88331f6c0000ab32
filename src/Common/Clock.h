#pragma once

#include <chrono>

#include "Common/ConditionEvent.h"
#include "Platform/Runtime/BootTime.h"

// Where components with long schedules get their time and their waits, so that a test can run hours in milliseconds.
// Any thread.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static Clock& System() {
        static Clock clock;
        return clock;
    }

    virtual ~Clock() = default;

    // For timeouts and back-offs: never set back, and stands still while the machine sleeps.
    virtual TimePoint Now() const { return std::chrono::steady_clock::now(); }

    // For periods such as a day, which go by while the machine sleeps as well. Never set back.
    virtual BootTime SinceBoot() const { return BootTimeNow(); }

    // For time stamps: seconds since 1970.
    virtual int64_t EpochSeconds() const {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    }

    virtual uint32_t WaitForAny(EventList events, uint32_t timeoutMs) {
        return WaitForMultipleObjects(events, false, timeoutMs);
    }
};
