/*
 * Files rows under the first ID of their block of 1024, so questions about age or ID ranges walk
 * the blocks in ID order.
 */
#include "Caching/TimestampIndex.h"

#include <algorithm>

namespace {

constexpr int64_t kBlockMask = 1023;

// Works below zero too: 1500 gives 1024 to 2047, and -1 gives -1024 to -1.
IdRange blockOf(int64_t id) {
    return {id & ~kBlockMask, id | kBlockMask};
}

} // namespace

void TimestampIndex::Add(int64_t id, int64_t timestamp) {
    // An existing entry is left as it is, so the minimum below is taken against the older rows.
    int64_t& oldest = m_blocks.try_emplace(blockOf(id).from, timestamp).first->second;
    oldest = std::min(oldest, timestamp);
    m_oldest = std::min(m_oldest.value_or(timestamp), timestamp);
}

void TimestampIndex::Update(IdRange block, std::optional<int64_t> oldest) {
    if (oldest) {
        m_blocks[block.from] = *oldest;
    } else {
        m_blocks.erase(block.from);
    }
    // The old minimum may have come from this block, so it is found anew; without blocks it stays
    // empty.
    m_oldest.reset();
    for (const auto& [first, timestamp] : m_blocks) {
        m_oldest = std::min(m_oldest.value_or(timestamp), timestamp);
    }
}

std::vector<IdRange> TimestampIndex::BlocksTouching(IdRange rows) const {
    std::vector<IdRange> blocks;
    // Rounding down finds the block that `rows.from` lies inside: 1500 to 2100 gives the blocks at
    // 1024 and 2048.
    for (auto block = m_blocks.lower_bound(blockOf(rows.from).from); block != m_blocks.end() && block->first <= rows.to;
         ++block) {
        blocks.push_back(blockOf(block->first));
    }
    return blocks;
}

std::optional<IdRange> TimestampIndex::FirstBlockOlderThan(int64_t timestamp) const {
    for (const auto& [first, oldest] : m_blocks) {
        if (oldest < timestamp) {
            return blockOf(first);
        }
    }
    return std::nullopt;
}
