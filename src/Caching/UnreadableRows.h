#pragma once

#include <array>
#include <cstdint>

// Counts the rows that a replay drops because they cannot be read back, by cause, and logs them in one line at the
// end of the replay. A cache of a million rows that another key encrypted then costs one line, not millions. The
// cache engine owns it; its thread only.
class UnreadableRows {
public:
    enum Cause { UNDECIPHERABLE, UNKNOWN_TYPE, INCOMPLETE, TOO_LARGE, kCauses };

    void Add(Cause cause) { ++m_counts[cause]; }

    // Logs the rows counted since the last report, if there are any.
    void Report();

private:
    std::array<uint64_t, kCauses> m_counts{};
};
