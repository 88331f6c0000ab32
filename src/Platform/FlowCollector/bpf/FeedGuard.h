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

// Reads the datagram's addresses, when it is one for the feed's address and port.
static __always_inline bool isForFeed(struct __sk_buff* skb, const struct FeedEndpoint* endpoint,
                                      struct bpf_sock_tuple* tuple) {
    struct iphdr ip;
    struct udphdr udp;
    if (skb->protocol != bpf_htons(ETH_P_IP) || bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) != 0 ||
        ip.protocol != IPPROTO_UDP || ip.daddr != endpoint->address ||
        bpf_skb_load_bytes(skb, ip.ihl * 4, &udp, sizeof udp) != 0 || udp.dest != endpoint->port) {
        return false;
    }
    tuple->ipv4.saddr = ip.saddr;
    tuple->ipv4.daddr = ip.daddr;
    tuple->ipv4.sport = udp.source;
    tuple->ipv4.dport = udp.dest;
    return true;
}

// Another network namespace has a 127.0.0.1 of its own, so the datagram is the feed's only if the socket that would
// receive it is one that we know: we know those of our own namespace only. The sender's socket tells nothing, since
// one that is older than the programs has no entry either.
static __always_inline bool reachesOurFeed(struct __sk_buff* skb, struct bpf_sock_tuple* tuple) {
    struct bpf_sock* receiver = bpf_sk_lookup_udp(skb, tuple, sizeof tuple->ipv4, BPF_F_CURRENT_NETNS, 0);
    if (!receiver) {
        return false;
    }
    const bool ours = bpf_sk_storage_get(&sockets, receiver, NULL, 0) != NULL;
    bpf_sk_release(receiver);
    return ours;
}

// Whether a datagram that leaves a socket is another user's for the feed, which is then counted. TCP is let through
// at the first test, since it is most of what passes here. The socket's owner is the user that made it, whatever
// process sends from it, and whenever it was made.
static __always_inline bool isRefusedByFeed(struct __sk_buff* skb, struct bpf_sock* sk) {
    if (sk->protocol != IPPROTO_UDP) {
        return false;
    }
    const __u32 first = 0;
    const struct FeedEndpoint* endpoint = bpf_map_lookup_elem(&feed, &first);
    struct bpf_sock_tuple tuple = {};
    if (!endpoint || endpoint->port == 0 || !isForFeed(skb, endpoint, &tuple)) {
        return false;
    }
    const __u32 user = bpf_get_socket_uid(skb);
    if (user == 0 || user == settings.agentUser || !reachesOurFeed(skb, &tuple)) {
        return false;
    }
    __u64* count = bpf_map_lookup_elem(&refusedDatagrams, &first);
    if (count) {
        __sync_fetch_and_add(count, 1);
    }
    return true;
}
