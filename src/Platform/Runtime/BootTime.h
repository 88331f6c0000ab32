#pragma once

#include <chrono>
#include <ctime>

// The clock of the kernel programs and of long periods such as a day: it is never set, and runs on while the machine
// sleeps.
using BootTime = std::chrono::nanoseconds;

inline BootTime BootTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
