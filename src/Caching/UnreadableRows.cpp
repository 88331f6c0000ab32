/*
 * Tallies dropped rows by cause; Report sums and clears the tallies, so the next row of a cause is
 * again logged as its first.
 */
#include "Caching/UnreadableRows.h"

#include <cinttypes>
#include <iterator>
#include <numeric>

#include "Platform/Runtime/Logger.h"

namespace {

// By cause; a row too large to read has no line of its own.
constexpr const char* kFirstLines[] = {
    "Unable to reconstruct data so dropping the current record",
    "Data of unexpected type(not flow or interface record). Dropping.",
    "Unable to de-serialize the data, so dropping record",
    nullptr,
};
// Catches a missing line, not a wrong order: the lines are indexed by Cause and must follow the
// enum.
static_assert(std::size(kFirstLines) == UnreadableRows::kCauses);

} // namespace

void UnreadableRows::Add(Cause cause) {
    // The increment comes first in the condition, so a cause without a line is counted too.
    if (m_counts[cause]++ == 0 && kFirstLines[cause] != nullptr) {
        LOG_ERROR("%s", kFirstLines[cause]);
    }
}

void UnreadableRows::Report() {
    // The type of the start value is the type of the sum.
    const uint64_t total = std::accumulate(m_counts.begin(), m_counts.end(), uint64_t{0});
    if (total > 0) {
        LOG_ERROR("Dropped %" PRIu64 " cached record(s) that could not be read back: %" PRIu64
                  " not deciphered, %" PRIu64 " of no known type, %" PRIu64 " incomplete, %" PRIu64 " too large",
                  total, m_counts[UNDECIPHERABLE], m_counts[UNKNOWN_TYPE], m_counts[INCOMPLETE], m_counts[TOO_LARGE]);
    }
    m_counts = {};
}
