#pragma once

#include <array>
#include <cstdint>

// Counts the rows that a replay drops because they cannot be read back, by cause, and logs them in one line at the
// end of the replay, after at most one line for each cause as it is first met. A cache of a million rows that another
// key encrypted then costs a few lines, not millions. The cache engine owns it; its thread only.
class UnreadableRows {
public:
    enum Cause { UNDECIPHERABLE, UNKNOWN_TYPE, INCOMPLETE, TOO_LARGE, kCauses };

    // The first row of each cause in a replay is told as it is met; the others only in the count.
    void Add(Cause cause);

    // Logs the rows counted since the last report, if there are any.
    void Report();

private:
    std::array<uint64_t, kCauses> m_counts{};
};
