#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

// Counts what was dropped or refused, and hands the count out at most once a minute: nothing goes unreported, and a
// flood cannot fill the log. One thread at a time.
class LossTally {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kInterval = std::chrono::minutes(1);
    static constexpr Clock::duration kSettle = std::chrono::seconds(2);

    void Add(uint64_t count = 1) { m_count += count; }

    // The count to log now; 0 when there is none or the last report is too recent. The first after a quiet minute is
    // handed out at once, which suits a caller that looks only when it adds.
    uint64_t TakeIfDue(Clock::time_point now) {
        if (m_count == 0 || tooSoon(now)) {
            return 0;
        }
        m_lastReport = now;
        return Take();
    }

    // Like TakeIfDue, but for a caller that looks at least every second while Pending(): a burst is handed out whole,
    // once kSettle has passed without a loss, and losses that go on are handed out once they are a minute old.
    uint64_t TakeWhenSettled(Clock::time_point now) {
        if (m_count == 0) {
            return 0;
        }
        if (m_count != m_seen) {
            m_pendingSince = m_seen == 0 ? now : m_pendingSince;
            m_seen = m_count;
            m_changed = now;
        }
        if ((now - m_changed < kSettle && now - m_pendingSince < kInterval) || tooSoon(now)) {
            return 0;
        }
        return TakeIfDue(now);
    }

    // The count not yet reported, for a last line at shutdown.
    uint64_t Take() {
        m_seen = 0;
        return std::exchange(m_count, 0);
    }

    uint64_t Pending() const { return m_count; }

private:
    bool tooSoon(Clock::time_point now) const { return m_lastReport && now - *m_lastReport < kInterval; }

    uint64_t m_count = 0;
    std::optional<Clock::time_point> m_lastReport;
    // What TakeWhenSettled last saw, and when.
    uint64_t m_seen = 0;
    Clock::time_point m_changed;
    Clock::time_point m_pendingSince;
};
