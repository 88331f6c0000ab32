#include "Common/ConditionEvent.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

using boost_ext::condition_event;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace {

bool consume(condition_event* event) {
    return event == nullptr || event->TryWait();
}

// Each event once, so that one that is named twice gives its one signal to both entries; and in one order for every
// wait, so that two waits for all that share events do not each take a part and give it back, in turn.
std::vector<condition_event*> takingOrder(EventList events) {
    std::vector<condition_event*> order(events.begin(), events.end());
    std::erase(order, nullptr);
    std::sort(order.begin(), order.end(), std::less<>());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    return order;
}

} // namespace

// What one blocked thread sleeps on. It is registered with the events before they are looked at for the last time, so
// no signal can fall between the look and the sleep.
class condition_event::Waiter {
public:
    Waiter(EventList events, bool wantsAll) : m_events(events), m_wantsAll(wantsAll) {
        if (wantsAll) {
            m_takingOrder = takingOrder(events);
        }
    }

    ~Waiter() {
        for (condition_event* event : m_events) {
            if (event != nullptr) {
                event->RemoveWaiter(this);
            }
        }
    }

    void Register() {
        for (condition_event* event : m_events) {
            if (event != nullptr) {
                event->AddWaiter(this);
            }
        }
    }

    // Such a waiter is woken by every signal of its events and takes no turn, since it may not be able to use one.
    bool WantsAll() const { return m_wantsAll; }

    // Takes the signals of all events or of none, so that a wait that cannot end yet keeps no signal from another
    // waiter. Another thread may take a signal between the look and the taking; the ones taken are then set again.
    bool TakeAll() const {
        const auto signalled = [](const condition_event* event) { return event->IsSignalled(); };
        if (!std::all_of(m_takingOrder.begin(), m_takingOrder.end(), signalled)) {
            return false;
        }
        for (auto event = m_takingOrder.begin(); event != m_takingOrder.end(); ++event) {
            if (!(*event)->TryWait()) {
                std::for_each(m_takingOrder.begin(), event, [](condition_event* taken) {
                    if (taken->m_autoReset) {
                        taken->Set();
                    }
                });
                return false;
            }
        }
        return true;
    }

    void Wake(const condition_event* firedBy) {
        {
            const std::lock_guard lock(m_mutex);
            m_firedBy = firedBy;
        }
        m_woken.notify_one();
    }

    // The event that woke this waiter, or null at the deadline.
    const condition_event* Sleep(Deadline deadline) {
        std::unique_lock lock(m_mutex);
        const auto fired = [this] { return m_firedBy != nullptr; };
        if (deadline) {
            m_woken.wait_until(lock, *deadline, fired);
        } else {
            m_woken.wait(lock, fired);
        }
        return std::exchange(m_firedBy, nullptr);
    }

private:
    const EventList m_events;
    const bool m_wantsAll;
    std::vector<condition_event*> m_takingOrder; // Of a wait for all.
    std::mutex m_mutex;
    std::condition_variable m_woken;
    const condition_event* m_firedBy = nullptr;
};

namespace {

uint32_t consumeFirst(EventList events) {
    const auto found = std::find_if(events.begin(), events.end(), consume);
    return found == events.end() ? WAIT_TIMEOUT : static_cast<uint32_t>(found - events.begin());
}

uint32_t waitForAny(EventList events, Deadline deadline) {
    condition_event::Waiter waiter(events, false);
    waiter.Register();
    if (const uint32_t index = consumeFirst(events); index != WAIT_TIMEOUT) {
        return index;
    }
    const condition_event* firedBy = waiter.Sleep(deadline);
    if (firedBy == nullptr) {
        return WAIT_TIMEOUT;
    }
    if (const uint32_t index = consumeFirst(events); index != WAIT_TIMEOUT) {
        return index;
    }
    // Another thread consumed the signal meanwhile, but this one was meant too.
    return static_cast<uint32_t>(std::find(events.begin(), events.end(), firedBy) - events.begin());
}

uint32_t waitForAll(EventList events, Deadline deadline) {
    condition_event::Waiter waiter(events, true);
    waiter.Register();
    while (!waiter.TakeAll()) {
        if (waiter.Sleep(deadline) == nullptr) {
            return WAIT_TIMEOUT;
        }
    }
    return 0;
}

} // namespace

void condition_event::Set() {
    const std::lock_guard lock(m_mutex);
    m_signalled = true;
    for (Waiter* waiter : m_waiters) {
        if (!m_autoReset || waiter->WantsAll()) {
            waiter->Wake(this);
        }
    }
    if (m_autoReset) {
        wakeNextWaiter();
    }
}

void condition_event::Wait() {
    waitForAny(std::array{this}, std::nullopt);
}

bool condition_event::TimedWait(std::chrono::steady_clock::time_point deadline) {
    return waitForAny(std::array{this}, deadline) == 0;
}

void condition_event::AddWaiter(Waiter* waiter) {
    const std::lock_guard lock(m_mutex);
    m_waiters.push_back(waiter);
}

void condition_event::RemoveWaiter(Waiter* waiter) {
    const std::lock_guard lock(m_mutex);
    std::erase(m_waiters, waiter);
    // The leaving waiter may have been woken for this signal and then have taken another event.
    if (m_autoReset && m_signalled) {
        wakeNextWaiter();
    }
}

// Waiters for any one event take turns.
void condition_event::wakeNextWaiter() {
    const auto next =
        std::find_if(m_waiters.begin(), m_waiters.end(), [](Waiter* waiter) { return !waiter->WantsAll(); });
    if (next != m_waiters.end()) {
        (*next)->Wake(this);
        std::rotate(next, next + 1, m_waiters.end());
    }
}

uint32_t WaitForMultipleObjects(EventList events, bool waitAll, uint32_t timeoutMs) {
    // Busy threads poll between records, and should not pay for a registration.
    if (!waitAll) {
        if (const uint32_t index = consumeFirst(events); index != WAIT_TIMEOUT || timeoutMs == 0) {
            return index;
        }
    }
    Deadline deadline;
    if (timeoutMs != INFINITE) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    try {
        return waitAll ? waitForAll(events, deadline) : waitForAny(events, deadline);
    } catch (const std::exception&) {
        return WAIT_FAILED;
    }
}
