#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// Row IDs, both ends included.
struct IdRange {
    // None above the highest ID, where the next one would overflow.
    static std::optional<IdRange> Above(int64_t id) {
        return id < INT64_MAX ? std::optional<IdRange>({.from = id + 1}) : std::nullopt;
    }

    int64_t from = INT64_MIN;
    int64_t to = INT64_MAX;
};

// The oldest timestamp of each block of row IDs. The table has no index on its timestamps, and they do not follow the
// IDs, so without this every question about age would read all rows. A full cache needs some thousand entries.
class TimestampIndex {
public:
    void Add(int64_t id, int64_t timestamp);

    // For a block that has lost rows: the oldest timestamp left in it, if any row is.
    void Update(IdRange block, std::optional<int64_t> oldest);

    std::optional<int64_t> Oldest() const { return m_oldest; }
    std::vector<IdRange> BlocksTouching(IdRange rows) const;
    std::optional<IdRange> FirstBlockOlderThan(int64_t timestamp) const;

private:
    std::map<int64_t, int64_t> m_blocks; // By their first ID.
    std::optional<int64_t> m_oldest;
};
