/*
 * Counts waiting reports per ordinary user to decide who may add more; each admission needs one
 * matching Leave.
 */
#include "Platform/FlowCollector/BacklogShares.h"

bool BacklogShares::Admit(uint32_t user, size_t waiting) {
    if (user < kFirstOrdinaryUser) {
        return true;
    }
    const auto found = m_waiting.find(user);
    const size_t own = found != m_waiting.end() ? found->second : 0;
    // With a capacity of 32768, from 8192 waiting on: refused at 4096 of one's own, or 16384 of
    // all.
    if (waiting >= m_busy && (own >= m_ofAUser || m_ordinaryWaiting >= m_ofAllUsers)) {
        ++m_refused[user];
        return false;
    }
    ++m_waiting[user];
    ++m_ordinaryWaiting;
    return true;
}

void BacklogShares::Leave(uint32_t user) {
    const auto found = m_waiting.find(user);
    if (found == m_waiting.end()) {
        return;
    }
    --m_ordinaryWaiting;
    if (--found->second == 0) {
        m_waiting.erase(found);
    }
}
