#pragma once

#include <mutex>
#include <shared_mutex>

// A reader/writer lock that lets no new reader pass a waiting writer, so a stream of flows cannot keep the main loop
// out. Not recursive in either mode.
class StateLock {
public:
    void lock() {
        const std::lock_guard turn(m_turnstile);
        m_lock.lock();
    }
    void unlock() { m_lock.unlock(); }

    void lock_shared() {
        const std::lock_guard turn(m_turnstile);
        m_lock.lock_shared();
    }
    void unlock_shared() { m_lock.unlock_shared(); }

private:
    std::mutex m_turnstile;
    std::shared_mutex m_lock;
};
