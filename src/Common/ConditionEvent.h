#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

namespace boost_ext {

// An event that a thread can wait on alone or together with others. An auto-reset event holds at most one signal,
// which the wait that sees it consumes; a manual-reset event stays signalled until Reset. Any thread may set it, and
// it must outlive every wait that includes it.
class condition_event {
public:
    class Waiter;

    explicit condition_event(bool autoReset = true) : m_autoReset(autoReset) {}

    void Set();
    void Reset() { m_signalled = false; }
    bool IsSignalled() const { return m_signalled; }

    void Wait();
    bool TimedWait(std::chrono::steady_clock::time_point deadline);

    // A wait that does not block.
    bool TryWait() { return m_signalled && (!m_autoReset || m_signalled.exchange(false)); }

private:
    void AddWaiter(Waiter* waiter);
    void RemoveWaiter(Waiter* waiter);
    void wakeNextWaiter();

    const bool m_autoReset;
    std::atomic<bool> m_signalled = false;
    std::mutex m_mutex; // Guards m_waiters; taken before a waiter's own mutex.
    std::vector<Waiter*> m_waiters;
};

} // namespace boost_ext

using EventList = std::span<boost_ext::condition_event* const>;

// Returns the lowest index that is signalled and consumes that entry alone, or with `waitAll` 0 once every entry is
// signalled at the same time, consuming them together (until then it consumes none); otherwise WAIT_TIMEOUT or
// WAIT_FAILED. A null entry counts as signalled.
uint32_t WaitForMultipleObjects(EventList events, bool waitAll, uint32_t timeoutMs);
