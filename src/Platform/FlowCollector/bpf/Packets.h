#pragma once

#include <linux/in6.h>
#include <linux/ip.h>
#include <linux/ipv6.h>

#include "Platform/FlowCollector/bpf/Sockets.h"

// UDP flows and DNS answers, from the packets. The hooks see a datagram whole: before it is fragmented or segmented
// and after it is reassembled. A batch of datagrams (GSO, GRO) has one set of headers.

enum { kDnsHeaderSize = 12, kShortDnsAnswer = 512, kLongDnsAnswer = 4096, kMaxExtensionHeaders = 8 };

// How far each may fill the ring: a flood of datagrams must leave room for the ends of flows.
enum { kRoomForDns = kEventRingSize / 2, kRoomForUdp = kEventRingSize / 8 * 7 };

struct Packet {
    struct FlowKey key;
    __u32 payloadOffset;
    __u32 payloadSize;
};

struct QueryKey {
    struct FlowKey flow;
    __u64 id;
};

// The daemon removes a flow when it has ended.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, kMaxUdpFlows);
    __type(key, struct FlowKey);
    __type(value, struct UdpFlow);
} udpFlows SEC(".maps");

// The flows of each user but root and the system's who has some in the table. A count carries its user's id in its
// upper half: the memory of a deleted entry may come back as another user's, whose count must then never be taken for
// this user's. A count that has dropped to 0 is closed before its entry is deleted, and then nobody adds to it.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, kMaxUdpUsers);
    __type(key, __u32);
    __type(value, __u64);
} udpFlowsOfUser SEC(".maps");

// Of all of those users together, which is never deleted.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} udpFlowsOfAllUsers SEC(".maps");

// The flows refused because their user had its share, by user and under kAllUsers for all of them.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, kMaxUdpUsers + 1);
    __type(key, __u32);
    __type(value, __u64);
} udpFlowsRefused SEC(".maps");

// So that a flow that found no room counts as lost once, not with each of its datagrams.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 2048);
    __type(key, struct FlowKey);
    __type(value, bool);
} refusedFlows SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 2048);
    __type(key, struct QueryKey);
    __type(value, struct DnsQuery);
} queries SEC(".maps");

const struct DnsQuery emptyQuery SEC(".rodata.empty") = {};

static __always_inline bool isRingFullerThan(__u64 size) {
    return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) > size;
}

// These two return the offset of the transport header, or 0.

static __always_inline __u32 readIPv4(struct __sk_buff* skb, __u32* source, __u32* destination, __u32* protocol) {
    struct iphdr ip;
    if (bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) != 0) {
        return 0;
    }
    mapIPv4(source, ip.saddr);
    mapIPv4(destination, ip.daddr);
    *protocol = ip.protocol;
    return ip.ihl * 4;
}

static __always_inline __u32 readIPv6(struct __sk_buff* skb, __u32* source, __u32* destination, __u32* protocol) {
    struct ipv6_opt_hdr header;
    if (bpf_skb_load_bytes(skb, offsetof(struct ipv6hdr, nexthdr), &header.nexthdr, 1) != 0 ||
        bpf_skb_load_bytes(skb, offsetof(struct ipv6hdr, saddr), source, sizeof(struct in6_addr)) != 0 ||
        bpf_skb_load_bytes(skb, offsetof(struct ipv6hdr, daddr), destination, sizeof(struct in6_addr)) != 0) {
        return 0;
    }
    __u32 offset = sizeof(struct ipv6hdr);
    for (int count = 0; count < kMaxExtensionHeaders; ++count) {
        const __u8 type = header.nexthdr;
        if (type != IPPROTO_HOPOPTS && type != IPPROTO_ROUTING && type != IPPROTO_DSTOPTS && type != IPPROTO_FRAGMENT) {
            *protocol = type;
            return offset;
        }
        if (bpf_skb_load_bytes(skb, offset, &header, sizeof header) != 0) {
            return 0;
        }
        offset += type == IPPROTO_FRAGMENT ? 8 : (header.hdrlen + 1) * 8;
    }
    return 0;
}

// False as well for a packet that a tunnel has wrapped in another protocol than the socket's.
static __always_inline bool readPacket(struct Packet* packet, struct __sk_buff* skb, __u32 protocol, bool inbound) {
    struct FlowKey* key = &packet->key;
    __u32* source = inbound ? key->remote : key->local;
    __u32* destination = inbound ? key->local : key->remote;
    __u8 version = 0;
    bpf_skb_load_bytes(skb, 0, &version, 1);
    const __u32 offset = version >> 4 == 4 ? readIPv4(skb, source, destination, &key->protocol)
                                           : readIPv6(skb, source, destination, &key->protocol);
    __u16 ports[2];
    if (offset == 0 || key->protocol != protocol || bpf_skb_load_bytes(skb, offset, ports, sizeof ports) != 0) {
        return false;
    }
    __u32 headerSize = 8;
    if (protocol == IPPROTO_TCP) {
        __u8 dataOffset = 0;
        bpf_skb_load_bytes(skb, offset + 12, &dataOffset, 1);
        headerSize = (dataOffset >> 4) * 4;
    }
    key->socket = bpf_get_socket_cookie(skb);
    key->localPort = ports[inbound];
    key->remotePort = ports[!inbound];
    packet->payloadOffset = offset + headerSize;
    packet->payloadSize = skb->len - packet->payloadOffset;
    return packet->payloadOffset <= skb->len;
}

static __always_inline __u64* counterOf(void* counters, __u32 user) {
    __u64* counter = bpf_map_lookup_elem(counters, &user);
    if (!counter) {
        const __u64 zero = 0;
        bpf_map_update_elem(counters, &user, &zero, BPF_NOEXIST);
        counter = bpf_map_lookup_elem(counters, &user);
    }
    return counter;
}

enum { kClosed = 0xffffffff, kShareAttempts = 32 };

static __always_inline __u64 userCount(__u32 user, __u32 flows) {
    return (__u64)user << 32 | flows;
}

static __always_inline __u64* userCounter(__u32 user) {
    __u64* counter = bpf_map_lookup_elem(&udpFlowsOfUser, &user);
    if (!counter) {
        const __u64 none = userCount(user, 0);
        bpf_map_update_elem(&udpFlowsOfUser, &user, &none, BPF_NOEXIST);
        counter = bpf_map_lookup_elem(&udpFlowsOfUser, &user);
    }
    return counter;
}

enum OwnShare { kOwnRefused, kOwnCounted, kOwnUncounted };

// Adds the flow to its user's own count, below their share. A count that is being closed is soon gone, so that a new
// one can be made; a user whose count can't be had, because the counts of kMaxUdpUsers others fill the table or the
// race for it goes on, is left uncounted here, and then only the share of all users together bounds their flows.
static __always_inline enum OwnShare takeOwnShare(__u32 user) {
    for (int attempt = 0; attempt < kShareAttempts; ++attempt) {
        __u64* counter = userCounter(user);
        if (!counter) {
            return kOwnUncounted;
        }
        const __u64 seen = *(volatile __u64*)counter;
        if (seen >> 32 != user || (__u32)seen == kClosed) {
            continue;
        }
        if ((__u32)seen >= kUdpFlowsOfAUser) {
            return kOwnRefused;
        }
        if (__sync_val_compare_and_swap(counter, seen, seen + 1) != seen) {
            continue;
        }
        // Where that memory is no longer the user's entry, it will be nobody's count.
        if (bpf_map_lookup_elem(&udpFlowsOfUser, &user) == counter) {
            return kOwnCounted;
        }
        __sync_fetch_and_sub(counter, 1);
    }
    return kOwnUncounted;
}

// The one who brings a count to 0 closes it, and only then deletes its entry, so that no flow is added to a count
// that is about to go.
static __always_inline void giveBackOwnShare(__u32 user) {
    __u64* counter = bpf_map_lookup_elem(&udpFlowsOfUser, &user);
    if (!counter) {
        return; // Can't be, while the flow is counted.
    }
    const __u64 left = __sync_sub_and_fetch(counter, 1);
    if (left == userCount(user, 0) && __sync_val_compare_and_swap(counter, left, userCount(user, kClosed)) == left) {
        bpf_map_delete_elem(&udpFlowsOfUser, &user);
    }
}

static __always_inline __u64* allUsersCounter(void) {
    const __u32 first = 0;
    return bpf_map_lookup_elem(&udpFlowsOfAllUsers, &first);
}

// Whether the socket's user may have one more flow in the table, which `share` then records.
static __always_inline bool takeShare(__u32 user, struct UdpShare* share) {
    share->user = user;
    share->ownCounted = false;
    if (user < kFirstOrdinaryUser) {
        return true;
    }
    __u64* all = allUsersCounter();
    if (!all) {
        return false;
    }
    if (__sync_fetch_and_add(all, 1) >= kUdpFlowsOfAllUsers) {
        __sync_fetch_and_sub(all, 1);
        return false;
    }
    const enum OwnShare own = takeOwnShare(user);
    if (own == kOwnRefused) {
        __sync_fetch_and_sub(all, 1);
        return false;
    }
    share->ownCounted = own == kOwnCounted;
    return true;
}

static __always_inline void giveBackShare(const struct UdpShare* share) {
    if (share->user < kFirstOrdinaryUser) {
        return;
    }
    if (share->ownCounted) {
        giveBackOwnShare(share->user);
    }
    __u64* all = allUsersCounter();
    if (all) {
        __sync_fetch_and_sub(all, 1);
    }
}

static __always_inline void refuseUdp(const struct FlowKey* key, __u32 user, bool overShare) {
    const bool refused = true;
    if (bpf_map_update_elem(&refusedFlows, key, &refused, BPF_NOEXIST) != 0) {
        return;
    }
    __u64* own = overShare ? counterOf(&udpFlowsRefused, user) : NULL;
    __u64* ofAll = overShare ? counterOf(&udpFlowsRefused, kAllUsers) : NULL;
    if (own && ofAll) {
        __sync_fetch_and_add(own, 1);
        __sync_fetch_and_add(ofAll, 1);
    } else {
        countLostFlow();
    }
}

// Sets `overShare` when it is the user's share that is wanting.
static __always_inline struct Flow* openUdp(const struct FlowKey* key, struct Socket* socket, bool inbound, __u32 user,
                                            bool* overShare) {
    if (isRingFullerThan(kRoomForUdp)) {
        return NULL;
    }
    struct UdpShare share;
    if (!takeShare(user, &share)) {
        *overShare = true;
        return NULL;
    }
    const __u64 now = bpf_ktime_get_boot_ns();
    const struct UdpFlow fresh = {.flow = {.key = *key,
                                           .start = now,
                                           .end = now,
                                           .pid = socket->flow.pid,
                                           .parentPid = socket->flow.parentPid,
                                           .inbound = inbound,
                                           .user = socket->flow.user,
                                           .programDevice = socket->flow.programDevice,
                                           .programInode = socket->flow.programInode},
                                  .share = share};
    socket->flow.key.socket = key->socket;
    announce(fresh.flow.pid, socket->program);
    if (bpf_map_update_elem(&udpFlows, key, &fresh, BPF_NOEXIST) != 0) {
        giveBackShare(&share); // The table is full, or another processor was first.
    } else if (!emit(kEventUdpOwned, &fresh.flow, socket)) {
        bpf_map_delete_elem(&udpFlows, key); // The daemon would never remove it.
        giveBackShare(&share);
    }
    struct UdpFlow* entered = bpf_map_lookup_elem(&udpFlows, key);
    return entered ? &entered->flow : NULL;
}

static __always_inline void countUdp(struct __sk_buff* skb, const struct Packet* packet, struct Socket* socket,
                                     bool inbound) {
    struct UdpFlow* entered = bpf_map_lookup_elem(&udpFlows, &packet->key);
    struct Flow* flow = entered ? &entered->flow : NULL;
    if (!flow && !isWorthFollowing(&packet->key)) {
        return;
    }
    const __u32 user = bpf_get_socket_uid(skb);
    bool overShare = false;
    flow = flow ? flow : openUdp(&packet->key, socket, inbound, user, &overShare);
    if (!flow) {
        refuseUdp(&packet->key, user, overShare);
        return;
    }
    // A request arrives before anyone has shown who will serve it.
    if (!inbound && flow->bytesOut == 0 && flow->pid != socket->flow.pid && emit(kEventUdpOwned, flow, socket)) {
        flow->pid = socket->flow.pid;
        flow->parentPid = socket->flow.parentPid;
        flow->user = socket->flow.user;
        flow->programDevice = socket->flow.programDevice;
        flow->programInode = socket->flow.programInode;
    }
    __sync_fetch_and_add(inbound ? &flow->bytesIn : &flow->bytesOut, packet->payloadSize);
    flow->end = bpf_ktime_get_boot_ns();
}

// Copies as much of the message as there is room for, and returns how much that was.
static __always_inline __u64 copyMessage(struct __sk_buff* skb, __u32 offset, __u64 size, void* target, __u64 room) {
    KEEP_IN_REGISTER(size);
    size = size < room ? size : room;
    KEEP_IN_REGISTER(size);
    return size > 0 && bpf_skb_load_bytes(skb, offset, target, size) == 0 ? size : 0;
}

// Only one of two answers that arrive at once removes the query, and only that one is passed on.
static __always_inline void emitAnswer(struct __sk_buff* skb, __u32 offset, __u32 size, const struct QueryKey* key,
                                       const struct DnsQuery* query, __u32 room) {
    struct DnsEvent* event = bpf_ringbuf_reserve(&events, sizeof *event + room, 0);
    if (!event) {
        bpf_map_delete_elem(&queries, key);
        return;
    }
    event->kind = kEventDnsAnswer;
    event->time = bpf_ktime_get_boot_ns();
    event->answerSize = copyMessage(skb, offset, size, event + 1, room);
    bpf_probe_read_kernel(&event->query, sizeof *query, query);
    if (bpf_map_delete_elem(&queries, key) == 0) {
        bpf_ringbuf_submit(event, 0);
    } else {
        bpf_ringbuf_discard(event, 0);
    }
}

// An answer is passed on only if this socket sent that server a query with its id. A query is answered once, as the
// resolver takes only the first answer, a truncated one too: whatever comes after it, from the server or from someone
// on the path, is not the answer that the resolver acted on.
static __always_inline void watchMessage(struct __sk_buff* skb, const struct FlowKey* flow, __u32 offset, __u32 size,
                                         bool inbound) {
    struct QueryKey key = {.flow = *flow};
    if (size < kDnsHeaderSize || bpf_skb_load_bytes(skb, offset, &key.id, 2) != 0) {
        return;
    }
    if (!inbound) {
        bpf_map_update_elem(&queries, &key, &emptyQuery, BPF_ANY);
    }
    struct DnsQuery* query = bpf_map_lookup_elem(&queries, &key);
    if (!query) {
        return;
    }
    if (!inbound) {
        copyMessage(skb, offset, size, query, sizeof *query);
    } else if (isRingFullerThan(kRoomForDns)) {
        bpf_map_delete_elem(&queries, &key);
    } else if (size <= kShortDnsAnswer) {
        emitAnswer(skb, offset, size, &key, query, kShortDnsAnswer);
    } else {
        emitAnswer(skb, offset, size, &key, query, kLongDnsAnswer);
    }
}

// Over TCP each message follows its length, and a resolver may send its two queries in one segment. A message that
// spans segments is missed.
static __always_inline void watchDns(struct __sk_buff* skb, const struct Packet* packet, bool inbound) {
    if (packet->key.protocol == IPPROTO_UDP) {
        watchMessage(skb, &packet->key, packet->payloadOffset, packet->payloadSize, inbound);
        return;
    }
    __u32 offset = packet->payloadOffset;
    __u16 length;
    for (int count = 0; count < 2 && bpf_skb_load_bytes(skb, offset, &length, sizeof length) == 0; ++count) {
        watchMessage(skb, &packet->key, offset + sizeof length, bpf_ntohs(length), inbound);
        offset += sizeof length + bpf_ntohs(length);
    }
}

// The packet hooks look their socket up once, for all that they do. That of a time-wait or request socket is of no
// flow that we follow.
static __always_inline struct bpf_sock* fullSocketOf(struct __sk_buff* skb) {
    struct bpf_sock* sk = skb->sk;
    return sk ? bpf_sk_fullsock(sk) : NULL;
}

static __always_inline void watchPacket(struct __sk_buff* skb, struct bpf_sock* sk, bool inbound) {
    const __u32 protocol = sk->protocol;
    if (protocol != IPPROTO_UDP && (protocol != IPPROTO_TCP || sk->dst_port != bpf_htons(kDnsPort))) {
        return;
    }
    // The sockets of other network namespaces and the kernel's own UDP sockets have no entry.
    struct Socket* socket = bpf_sk_storage_get(&sockets, sk, NULL, 0);
    struct Packet packet = {};
    if (!socket || socket->flow.pid == settings.agentPid || !readPacket(&packet, skb, protocol, inbound)) {
        return;
    }
    if (protocol == IPPROTO_UDP) {
        countUdp(skb, &packet, socket, inbound);
    }
    if (packet.key.remotePort == bpf_htons(kDnsPort)) {
        watchDns(skb, &packet, inbound);
    }
}
