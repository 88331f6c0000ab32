#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

// The feed's backlog, kept by user and handed out one report of each user in turn, each user's in the order they came:
// a user whose reports come faster than they can go delays only their own, and another user's next report waits for
// at most one of each other user's. Holds a queue only for a user with a report waiting. Collector thread only.
template <typename Report>
class UserTurns {
public:
    void Push(uint32_t user, Report report) {
        std::deque<Report>& reports = m_byUser[user];
        if (reports.empty()) {
            m_turns.push_back(user);
        }
        reports.push_back(std::move(report));
        ++m_size;
    }

    bool Empty() const { return m_size == 0; }
    size_t Size() const { return m_size; }

    // Of the user whose turn it is. Not while Empty.
    uint32_t FrontUser() const { return m_turns.front(); }
    const Report& Front() const { return m_byUser.find(m_turns.front())->second.front(); }

    // The front report leaves, and the turn passes to the next user.
    void Pop() {
        const uint32_t user = m_turns.front();
        m_turns.pop_front();
        const auto found = m_byUser.find(user);
        found->second.pop_front();
        --m_size;
        if (found->second.empty()) {
            m_byUser.erase(found);
        } else {
            m_turns.push_back(user);
        }
    }

    // Returns the number of reports that were waiting.
    size_t Clear() {
        m_byUser.clear();
        m_turns.clear();
        return std::exchange(m_size, 0);
    }

private:
    std::unordered_map<uint32_t, std::deque<Report>> m_byUser;
    std::deque<uint32_t> m_turns; // Each user with reports waiting, once; the front has the turn.
    size_t m_size = 0;
};
