#pragma once

#include "Platform/FlowCollector/bpf/Sockets.h"

// TCP connections are followed by their changes of state, and their bytes are read from the kernel's own counters, so
// a packet costs nothing.

static __always_inline void readTcpKey(struct FlowKey* key, struct bpf_sock_ops* ops) {
    key->protocol = IPPROTO_TCP;
    key->localPort = bpf_htons(ops->local_port);
    key->remotePort = bpf_htons(bpf_ntohl(ops->remote_port));
    mapIPv4(key->local, ops->local_ip4);
    mapIPv4(key->remote, ops->remote_ip4);
    // Keeps the compiler from choosing between two fields by pointer, which the verifier refuses.
    asm volatile("" ::: "memory");
    if (ops->family == AF_INET6) {
#pragma unroll
        for (int word = 0; word < 4; ++word) {
            key->local[word] = ops->local_ip6[word];
            key->remote[word] = ops->remote_ip6[word];
        }
    }
}

static __always_inline struct Socket* tcpSocket(struct bpf_sock_ops* ops, __u64 flags) {
    struct bpf_sock* sk = ops->sk;
    return sk && isOurNetwork(ops) ? bpf_sk_storage_get(&sockets, sk, NULL, flags) : NULL;
}

static __always_inline void openTcp(struct bpf_sock_ops* ops, bool inbound) {
    struct FlowKey key = {};
    readTcpKey(&key, ops);
    // The answers of a resolver on loopback are seen only on a socket that we know.
    if (!isOurNetwork(ops) || (key.remotePort != bpf_htons(kDnsPort) && !isWorthFollowing(&key))) {
        return;
    }
    struct bpf_sock* sk = ops->sk;
    struct Socket* socket = sk ? bpf_sk_storage_get(&sockets, sk, NULL, BPF_SK_STORAGE_GET_F_CREATE) : NULL;
    if (!socket) {
        countLostFlow();
        return;
    }
    if (!inbound) {
        claim(socket);
    } else if (socket->open) {
        return; // Both sides connected at once.
    } else {
        announce(socket->flow.pid, socket->program);
        socket->program = 0; // The process that listened need not be the one that accepts.
    }
    if (socket->flow.pid != settings.agentPid) {
        socket->flow.key = key;
        socket->flow.inbound = inbound;
        socket->flow.start = bpf_ktime_get_boot_ns();
        socket->open = true;
        bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
    }
}

static __always_inline __u64 reduced(__u64 count, __u64 by) {
    return count > by ? count - by : 0;
}

// The counters run with the sequence numbers, so they include each FIN, and the SYN of the side that connected.
static __always_inline void readTcpTotals(struct Flow* flow, struct tcp_sock* tcp) {
    const struct sock_common* common = (void*)tcp;
    const __u32 closing =
        1 << BPF_TCP_FIN_WAIT1 | 1 << BPF_TCP_FIN_WAIT2 | 1 << BPF_TCP_CLOSING | 1 << BPF_TCP_LAST_ACK;
    const bool finSent = (closing >> common->skc_state & 1) && tcp->snd_nxt == tcp->write_seq;
    const bool finReceived = common->skc_flags >> SOCK_DONE & 1;
    const __u32 inFlight = tcp->snd_nxt - tcp->snd_una;
    flow->bytesIn = reduced(tcp->bytes_received, finReceived);
    flow->bytesOut = reduced(tcp->bytes_acked + inFlight, finSent + !flow->inbound);
    flow->end = bpf_ktime_get_boot_ns();
}

// The socket is still in the state that it is about to leave.
static __always_inline void closeTcp(struct bpf_sock_ops* ops) {
    struct Socket* socket = tcpSocket(ops, 0);
    struct bpf_sock* sk = ops->sk;
    struct tcp_sock* tcp = sk ? bpf_skc_to_tcp_sock(sk) : NULL;
    if (socket && socket->open && tcp) {
        socket->open = false;
        readTcpTotals(&socket->flow, tcp);
        if (!emit(kEventTcpClosed, &socket->flow, socket)) {
            countLostFlow();
        }
    }
}

static __always_inline void listenTcp(struct bpf_sock_ops* ops) {
    struct Socket* socket = tcpSocket(ops, BPF_SK_STORAGE_GET_F_CREATE);
    if (socket) {
        socket->open = false;
        claim(socket);
    }
}
