#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/FlowCollector/KernelEvents.h"
#include "Platform/Runtime/ByteStream.h"
#include "Platform/System/UniqueFd.h"

struct bpf_object;
struct bpf_program;
struct ring_buffer;

// Reads one of the structures of KernelEvents.h.
template <typename Struct>
void ReadStruct(ByteReader& in, Struct& value) {
    if (const ByteView bytes = in.Take(sizeof value); in.Ok()) {
        std::memcpy(&value, bytes.data(), sizeof value);
    }
}

// One of the rings through which the kernel programs speak. One thread at a time.
class EventRing {
public:
    using Handler = std::function<void(ByteView event)>;

    explicit EventRing(int map);

    // Readable while there are events.
    int Descriptor() const { return m_map; }

    static constexpr size_t kMostPerRead = 1024;

    // Handles the waiting events, but at most kMostPerRead, so that a flood cannot hold the caller. Returns how many.
    size_t Read(const Handler& handler);

private:
    static int onEvent(void* self, void* data, size_t size);

    const int m_map;
    std::unique_ptr<ring_buffer, void (*)(ring_buffer*)> m_ring;
    const Handler* m_handler = nullptr;
    size_t m_handled = 0;
    std::exception_ptr m_failure;
};

// The programs of bpf/, loaded for the object's lifetime. They are tied to descriptors, so nothing outlives the
// process. Failures are thrown as std::system_error. One thread may attach and detach while another does the rest.
class Probes {
public:
    Probes();

    // To the root of the cgroup hierarchy. What is known of the sockets outlasts Detach.
    void Attach();
    void Detach() { m_hooks.clear(); }

    // Each event is a pid.
    EventRing& Notices() { return m_notices; }
    EventRing& Events() { return m_events; }

    void ListTcpFlows(const std::function<void(const Flow& flow, std::string_view names)>& visit) const;
    std::optional<Flow> FindUdpFlow(const FlowKey& key) const;
    // Removes the flow from the table, and gives its user's share back.
    std::optional<Flow> TakeUdpFlow(const FlowKey& key);

    // From then on, other users' datagrams to the endpoint are dropped, while the hooks are attached.
    void GuardFeed(const FeedEndpoint& endpoint);

    // Those that found no room in the kernel since the last call.
    uint64_t TakeLostFlows();
    // Other users' datagrams to the feed since the last call.
    uint64_t TakeRefusedDatagrams();
    // The UDP flows refused since the last call because their user had its share of the table: all of them, which
    // is cheap to read, and by user, which takes a look at each user who was ever refused.
    uint64_t TakeRefusedUdpFlows();
    std::map<uint32_t, uint64_t> TakeRefusedUdpFlowsByUser();

private:
    const bpf_program* program(const char* name) const;
    int map(const char* name) const;
    uint64_t takeGrowth(int counter, uint64_t& soFar, const char* reading) const;

    std::unique_ptr<bpf_object, void (*)(bpf_object*)> m_object;
    EventRing m_notices;
    EventRing m_events;
    const int m_udpFlows;
    const int m_lostFlows;
    const int m_feed;
    const int m_refusedDatagrams;
    const int m_udpFlowsRefused;
    const int m_giveBackUdpShare;
    std::vector<UniqueFd> m_hooks;
    uint64_t m_lostSoFar = 0;
    uint64_t m_refusedSoFar = 0;
    // By user, as in the kernel's table, which bounds it.
    std::map<uint32_t, uint64_t> m_refusedOfUser;
};
