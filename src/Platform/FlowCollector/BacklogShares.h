#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "Platform/FlowCollector/KernelEvents.h"

// So that one user's connections cannot crowd the reports of others out of the feed's backlog: once the backlog is
// past kBusy, a report of an ordinary user who already has kOfAUser waiting, or while ordinary users together have
// kOfAllUsers waiting, is refused. Root's and the system's users' reports are never refused here. Keeps an entry only
// for a user with a report waiting, and a count for each user refused since the last TakeRefused. Collector thread
// only.
class BacklogShares {
public:
    // Of a backlog of `capacity` reports.
    explicit BacklogShares(size_t capacity)
        : m_busy(capacity / 4), m_ofAUser(capacity / 8), m_ofAllUsers(capacity / 2) {}

    // Whether a report of `user` may join a backlog of `waiting` reports; it is then counted until Leave.
    bool Admit(uint32_t user, size_t waiting);
    void Leave(uint32_t user);
    void Clear() {
        m_waiting.clear();
        m_ordinaryWaiting = 0;
    }

    size_t OfAUser() const { return m_ofAUser; }
    size_t UsersWaiting() const { return m_waiting.size(); }

    // By user id, since the last call.
    std::map<uint32_t, uint64_t> TakeRefused() { return std::exchange(m_refused, {}); }

private:
    const size_t m_busy;
    const size_t m_ofAUser;
    const size_t m_ofAllUsers;
    std::map<uint32_t, size_t> m_waiting; // Of ordinary users.
    size_t m_ordinaryWaiting = 0;
    std::map<uint32_t, uint64_t> m_refused;
};
