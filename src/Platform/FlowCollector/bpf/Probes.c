// The collector's programs in the kernel. Those of the "cgroup" and "sockops" kinds are hooks; the daemon runs the
// iterators and the "syscall" program when it needs them.

#include "Platform/FlowCollector/bpf/Adoption.h"
#include "Platform/FlowCollector/bpf/FeedGuard.h"
#include "Platform/FlowCollector/bpf/Packets.h"
#include "Platform/FlowCollector/bpf/Tcp.h"

// The kernel lets only programs under a GPL-compatible licence read its structures.
const char kLicense[] SEC("license") = "Dual BSD/GPL";

SEC("cgroup/sock_create")
int onCreate(struct bpf_sock* sk) {
    // A TCP socket is first claimed, and its process announced, when it connects or listens.
    if (sk->type != SOCK_DGRAM || sk->protocol != IPPROTO_UDP || !isOurNetwork(sk)) {
        return kAllow;
    }
    struct Socket* socket = bpf_sk_storage_get(&sockets, sk, NULL, BPF_SK_STORAGE_GET_F_CREATE);
    if (socket) {
        claim(socket);
    } else {
        countLostFlow();
    }
    return kAllow;
}

SEC("cgroup/sock_release")
int onRelease(struct bpf_sock* sk) {
    struct Socket* socket = bpf_sk_storage_get(&sockets, sk, NULL, 0);
    if (!socket) {
        return kAllow;
    }
    if (socket->flow.key.socket != 0) {
        emit(kEventUdpClosed, &socket->flow, socket); // Without room for it the flows end as idle ones.
    } else if (socket->open && socket->program == 0) {
        // Accepted unseen. An exiting process has lost its executable, and is then a worse guess than the listener.
        const struct task_struct* task = bpf_get_current_task_btf();
        if (task->mm || socket->flow.pid == 0) {
            claim(socket);
        }
    }
    return kAllow;
}

// Sockets are inherited and handed over, so they belong to whoever is seen to serve them. accept(2) asks for the
// peer's name whenever its caller does. A TCP socket that connects has no entry yet, and is claimed once it has.
static __always_inline int onUse(struct bpf_sock_addr* call, bool tcpToo) {
    if (call->protocol != IPPROTO_UDP && !tcpToo) {
        return kAllow;
    }
    struct Socket* socket = bpf_sk_storage_get(&sockets, call->sk, NULL, 0);
    if (socket && (call->protocol == IPPROTO_UDP || socket->flow.inbound)) {
        claim(socket);
    }
    return kAllow;
}

#define WATCH_USE(hook, tcpToo)                 \
    SEC("cgroup/" #hook)                        \
    int on_##hook(struct bpf_sock_addr* call) { \
        return onUse(call, tcpToo);             \
    }

WATCH_USE(getpeername4, true)
WATCH_USE(getpeername6, true)
WATCH_USE(connect4, false)
WATCH_USE(connect6, false)
WATCH_USE(sendmsg4, false)
WATCH_USE(sendmsg6, false)
WATCH_USE(recvmsg4, false)
WATCH_USE(recvmsg6, false)

SEC("sockops")
int onTcp(struct bpf_sock_ops* ops) {
    const __u32 operation = ops->op;
    if (operation == BPF_SOCK_OPS_TCP_CONNECT_CB || operation == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB) {
        openTcp(ops, operation == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB);
    } else if (operation == BPF_SOCK_OPS_STATE_CB && ops->args[1] == BPF_TCP_CLOSE) {
        closeTcp(ops);
    } else if (operation == BPF_SOCK_OPS_TCP_LISTEN_CB) {
        listenTcp(ops);
    }
    return kAllow;
}

SEC("cgroup_skb/ingress")
int onIngress(struct __sk_buff* skb) {
    struct bpf_sock* sk = fullSocketOf(skb);
    if (sk) {
        watchPacket(skb, sk, true);
    }
    return kAllow;
}

SEC("cgroup_skb/egress")
int onEgress(struct __sk_buff* skb) {
    struct bpf_sock* sk = fullSocketOf(skb);
    if (!sk) {
        return kAllow;
    }
    if (isRefusedByFeed(skb, sk)) {
        return kDrop;
    }
    watchPacket(skb, sk, false);
    return kAllow;
}

// Writes each open TCP connection as a Flow and its names.
SEC("iter/tcp")
int listConnections(struct bpf_iter__tcp* item) {
    struct sock_common* sk = item->sk_common;
    struct tcp_sock* tcp = sk ? bpf_skc_to_tcp_sock(sk) : NULL;
    struct Socket* socket = tcp ? bpf_sk_storage_get(&sockets, tcp, NULL, 0) : NULL;
    if (!socket || !socket->open) {
        return 0;
    }
    struct Flow flow = socket->flow;
    readTcpTotals(&flow, tcp);
    __u64 namesSize = flow.namesSize;
    KEEP_IN_REGISTER(namesSize);
    if (namesSize <= sizeof socket->names) {
        bpf_seq_write(item->meta->seq, &flow, sizeof flow);
        bpf_seq_write(item->meta->seq, socket->names, namesSize);
    }
    return 0;
}

// The daemon runs this for each UDP flow that it removes from the table, so that the user's counts are changed by one
// atomic step at a time, as the hooks change them, and a count that drops to 0 is deleted.
SEC("syscall")
int giveBackUdpShare(struct UdpShare* share) {
    const struct UdpShare given = *share;
    giveBackShare(&given);
    return 0;
}
