#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

#include "Platform/Runtime/BootTime.h"

// How many reports the feed may send before it asks again whether the listener has read nearly all that it sent. A
// grant is renewed at most every kPace, and only once the last is spent, so how fast reports go follows how fast the
// listener reads them. The grant doubles when it is spent within kSoon, since more reports came in a pace than it
// allows, up to kMost; and halves when it lasted past kLong, down to kLeast, so that a thin stream goes in small grants
// again. A grant that cannot grow stays at kLeast. Collector thread only.
class FeedCredit {
public:
    static constexpr std::chrono::milliseconds kPace{2};
    static constexpr std::chrono::milliseconds kSoon = 2 * kPace;
    static constexpr std::chrono::milliseconds kLong = 8 * kPace;
    static constexpr size_t kLeast = 48;
    // What the listener has unread then stays within the own channel's buffer (OwnFeed), so that a send finds it full
    // only when the listener has stopped reading.
    static constexpr size_t kMost = 512;

    explicit FeedCredit(bool grows) : m_grows(grows) {}

    // Whether a report may go now; `readUp` says whether the listener has read nearly all, and is asked only when a
    // new grant is due.
    template <typename ReadUp>
    bool Left(BootTime now, const ReadUp& readUp) {
        if (m_left > 0) {
            return true;
        }
        if (now - m_lastRenewal < kPace || !readUp()) {
            return false;
        }
        const BootTime lasted = now - std::exchange(m_lastRenewal, now);
        if (m_grows && lasted < kSoon) {
            m_grant = std::min(2 * m_grant, kMost);
        } else if (lasted > kLong) {
            m_grant = std::max(m_grant / 2, kLeast);
        }
        m_left = m_grant;
        return true;
    }

    void Spend() { --m_left; }
    // The listener has no room now: a new grant waits for kPace.
    void Withdraw() { m_left = 0; }

    size_t Grant() const { return m_grant; }

private:
    const bool m_grows;
    size_t m_grant = kLeast;
    size_t m_left = 0;
    BootTime m_lastRenewal{};
};
