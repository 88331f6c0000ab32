#include "Caching/UnreadableRows.h"

#include <cinttypes>
#include <numeric>

#include "Platform/Runtime/Logger.h"

void UnreadableRows::Report() {
    const uint64_t total = std::accumulate(m_counts.begin(), m_counts.end(), uint64_t{0});
    if (total > 0) {
        LOG_ERROR("Dropped %" PRIu64 " cached record(s) that could not be read back: %" PRIu64
                  " not deciphered, %" PRIu64 " of no known type, %" PRIu64 " incomplete, %" PRIu64 " too large",
                  total, m_counts[UNDECIPHERABLE], m_counts[UNKNOWN_TYPE], m_counts[INCOMPLETE], m_counts[TOO_LARGE]);
    }
    m_counts = {};
}
