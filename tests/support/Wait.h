#pragma once

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

// Whether the condition came true before the deadline, which is generous because a passing test never reaches it.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}
