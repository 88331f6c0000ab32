#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "Common/ConditionEvent.h"
#include "Platform/Runtime/Status.h"

// Hands items from producer threads to consumer threads; no operation blocks. The events are auto-reset, so one
// signal may stand for several items: a woken consumer pops until LV_EMPTY.
template <typename T>
class CBoundedQueue {
public:
    explicit CBoundedQueue(uint32_t capacity) : m_capacity(capacity) {}

    // A refused item is not moved from.
    template <typename Item>
    LV_STATUSCODE Push(Item&& item) {
        bool filled = false;
        {
            const std::lock_guard lock(m_mutex);
            if (m_items.size() >= m_capacity) {
                return LV_QUEUE_FULL;
            }
            m_items.push_back(std::forward<Item>(item));
            filled = m_items.size() == m_fillMark;
        }
        m_notEmpty.Set();
        if (filled) {
            m_filled.Set();
        }
        return LV_SUCCESS;
    }

    // Queues without waking anybody, for a producer that has several items in hand: Announce then wakes the consumers
    // once for all of them. Until then a consumer may find them, but is not told.
    template <typename Item>
    LV_STATUSCODE PushUnannounced(Item&& item) {
        const std::lock_guard lock(m_mutex);
        if (m_items.size() >= m_capacity) {
            return LV_QUEUE_FULL;
        }
        m_items.push_back(std::forward<Item>(item));
        m_unannounced = true;
        return LV_SUCCESS;
    }

    void Announce() {
        bool filled = false;
        {
            const std::lock_guard lock(m_mutex);
            if (!std::exchange(m_unannounced, false)) {
                return;
            }
            filled = m_fillMark > 0 && m_items.size() >= m_fillMark;
        }
        m_notEmpty.Set();
        if (filled) {
            m_filled.Set();
        }
    }

    // Returns an item that a consumer took and cannot deliver to the front, even if the queue has filled up since.
    void PutBack(T item) {
        {
            const std::lock_guard lock(m_mutex);
            m_items.push_front(std::move(item));
        }
        m_notEmpty.Set();
    }

    LV_STATUSCODE Pop(T& out) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_items.empty()) {
                return LV_EMPTY;
            }
            out = std::move(m_items.front());
            m_items.pop_front();
        }
        m_spaceFreed.Set();
        return LV_SUCCESS;
    }

    // With two consumers, the next Pop may give another item.
    LV_STATUSCODE Front(T& out) const {
        const std::lock_guard lock(m_mutex);
        if (m_items.empty()) {
            return LV_EMPTY;
        }
        out = m_items.front();
        return LV_SUCCESS;
    }

    // Items beyond the new capacity stay.
    LV_STATUSCODE SetCapacity(uint32_t capacity) {
        const std::lock_guard lock(m_mutex);
        m_capacity = capacity;
        return LV_SUCCESS;
    }

    size_t Capacity() const {
        const std::lock_guard lock(m_mutex);
        return m_capacity;
    }

    size_t Size() const {
        const std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    bool IsEmpty() const { return Size() == 0; }

    bool IsFull() const {
        const std::lock_guard lock(m_mutex);
        return m_items.size() >= m_capacity;
    }

    boost_ext::condition_event& NotEmptyEvent() { return m_notEmpty; }
    boost_ext::condition_event& SpaceFreedEvent() { return m_spaceFreed; }

    // Spares one consumer that works in batches a wake-up for each item. Signalled by the Push that brings the queue to
    // `count` items, or now if it has as many.
    boost_ext::condition_event& FilledEvent(size_t count) {
        const std::lock_guard lock(m_mutex);
        m_fillMark = count;
        if (m_items.size() >= count) {
            m_filled.Set();
        } else {
            m_filled.Reset();
        }
        return m_filled;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    uint32_t m_capacity;
    size_t m_fillMark = 0;
    bool m_unannounced = false;
    boost_ext::condition_event m_spaceFreed;
    boost_ext::condition_event m_notEmpty;
    boost_ext::condition_event m_filled;
};
