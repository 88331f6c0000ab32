#pragma once

#include <atomic>
#include <cstddef>

// How many of the flow collector's reports wait for room at the endpoint. The feed sends only while the endpoint has
// little unread, so an endpoint that lets datagrams gather while reports wait only holds them back further, until the
// collector's backlog overflows. One collector to the process: set by its thread, read by the listener thread.
class FeedBacklog {
public:
    static void Set(size_t reports) { s_reports.store(reports, std::memory_order_relaxed); }
    static size_t Reports() { return s_reports.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<size_t> s_reports = 0;
};
