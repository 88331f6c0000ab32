#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "Common/ConditionEvent.h"

// Where a replayed record comes from: its row in the cache, and the replay that read the row. A record that was never
// cached has none.
struct CacheRow {
    int64_t id;
    uint64_t replay;
};

// The rows whose records the exporter knows to have reached the collector, on their way to the cache engine, which
// deletes them. A row stays in the table until then, so a record in flight outlives a crash and is sent again. The
// agent owns it beside the queues. Any thread.
class DeliveredRows {
public:
    void Add(CacheRow row) {
        const std::lock_guard lock(m_mutex);
        m_rows.push_back(row);
        m_added.Set();
    }

    std::vector<CacheRow> Take() {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_rows, {});
    }

    boost_ext::condition_event& AddedEvent() { return m_added; }

private:
    std::mutex m_mutex;
    std::vector<CacheRow> m_rows;
    boost_ext::condition_event m_added;
};
