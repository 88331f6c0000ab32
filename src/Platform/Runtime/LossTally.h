#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

// Counts what was dropped or refused, and hands the count out at most once a minute: nothing goes unreported, and a
// flood cannot fill the log. One thread at a time.
class LossTally {
public:
    void Add(uint64_t count = 1) { m_count += count; }

    // The count to log now; 0 when there is none or the last report is too recent.
    uint64_t TakeIfDue(std::chrono::steady_clock::time_point now) {
        if (m_count == 0 || (m_lastReport && now - *m_lastReport < std::chrono::minutes(1))) {
            return 0;
        }
        m_lastReport = now;
        return Take();
    }

    // The count not yet reported, for a last line at shutdown.
    uint64_t Take() { return std::exchange(m_count, 0); }

    uint64_t Pending() const { return m_count; }

private:
    uint64_t m_count = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastReport;
};
