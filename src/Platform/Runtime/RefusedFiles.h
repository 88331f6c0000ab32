#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "Platform/Runtime/LineBudget.h"
#include "Platform/Runtime/LossTally.h"

// Decides which refusals of a file that is too large to hash are logged: each file once, whatever its owner does to
// it, and at most kLinesPerMinute files a minute, so that many files cannot fill the log. The rest are counted, and
// the count is logged at most once a minute. Remembers the last kRemembered files. One thread at a time.
class RefusedFiles {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kRemembered = 256;
    static constexpr uint32_t kLinesPerMinute = 10;

    // Whether to log this refusal now.
    bool Refused(dev_t device, ino_t inode, Clock::time_point now) {
        const File file{device, inode};
        if (m_files.contains(file)) {
            return false;
        }
        if (!m_lines.Take(now)) {
            m_unlogged.Add();
            return false;
        }
        m_files.insert(file);
        m_order.push_back(file);
        if (m_order.size() > kRemembered) {
            m_files.erase(m_order.front());
            m_order.pop_front();
        }
        return true;
    }

    // How many refused files went unlogged, when that is due in the log.
    uint64_t TakeUnloggedIfDue(Clock::time_point now) { return m_unlogged.TakeIfDue(now); }

private:
    using File = std::pair<dev_t, ino_t>;

    std::set<File> m_files;
    std::deque<File> m_order;
    LineBudget m_lines{kLinesPerMinute};
    LossTally m_unlogged;
};
