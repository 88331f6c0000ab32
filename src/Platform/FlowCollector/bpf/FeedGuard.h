#pragma once

#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/udp.h>

#include "Platform/FlowCollector/bpf/Sockets.h"

// Any local user can send to the loopback port of the flow feed, but only root and the agent's own user may feed it.
// Another user's datagram is dropped as it leaves its socket, before it can take room in the listener's buffer or wake
// the listener, and its sender's call fails with EPERM. The daemon logs how many there were.

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct FeedEndpoint);
} feed SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} refusedDatagrams SEC(".maps");

static __always_inline bool isForFeed(struct __sk_buff* skb, const struct FeedEndpoint* endpoint) {
    struct iphdr ip;
    __u16 port = 0;
    return skb->protocol == bpf_htons(ETH_P_IP) && bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) == 0 &&
           ip.protocol == IPPROTO_UDP && ip.daddr == endpoint->address &&
           bpf_skb_load_bytes(skb, ip.ihl * 4 + offsetof(struct udphdr, dest), &port, sizeof port) == 0 &&
           port == endpoint->port;
}

// Whether a datagram that leaves a socket is another user's for the feed, which is then counted. TCP is let through
// at the first test, since it is most of what passes here.
static __always_inline bool isRefusedByFeed(struct __sk_buff* skb, struct bpf_sock* sk) {
    if (sk->protocol != IPPROTO_UDP) {
        return false;
    }
    const __u32 first = 0;
    const struct FeedEndpoint* endpoint = bpf_map_lookup_elem(&feed, &first);
    if (!endpoint || endpoint->port == 0 || !isForFeed(skb, endpoint)) {
        return false;
    }
    const __u32 user = bpf_get_socket_uid(skb);
    // The sockets of other network namespaces have no entry, and their 127.0.0.1 is another host's.
    if (user == 0 || user == settings.agentUser || !bpf_sk_storage_get(&sockets, sk, NULL, 0)) {
        return false;
    }
    __u64* count = bpf_map_lookup_elem(&refusedDatagrams, &first);
    if (count) {
        __sync_fetch_and_add(count, 1);
    }
    return true;
}
