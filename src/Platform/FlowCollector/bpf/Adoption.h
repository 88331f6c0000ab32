#pragma once

#include "Platform/FlowCollector/bpf/Sockets.h"

// Finds the owners of the listeners and UDP sockets that are older than the hooks. It takes two passes, because newer
// kernels give no storage to a socket that was reached through a process's files.

// By the socket's inode, from the first pass to the second.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, 16384);
    __type(key, __u64);
    __type(value, struct Socket);
} holders SEC(".maps");

const struct Socket emptySocket SEC(".rodata.empty") = {};

static __always_inline bool awaitsFlows(const struct sock* sk) {
    const struct sock_common* common = &sk->__sk_common;
    if (common->skc_net.net->net_cookie != settings.networkNamespace ||
        (common->skc_family != AF_INET && common->skc_family != AF_INET6)) {
        return false;
    }
    return sk->sk_type == SOCK_DGRAM ? sk->sk_protocol == IPPROTO_UDP : common->skc_state == BPF_TCP_LISTEN;
}

SEC("iter/task_file")
int findHolders(struct bpf_iter__task_file* item) {
    struct task_struct* task = item->task;
    struct file* file = item->file;
    if (!task || !file) {
        return 0;
    }
    const struct socket* opened = bpf_sock_from_file(file);
    const struct sock* sk = opened ? opened->sk : NULL;
    if (sk && awaitsFlows(sk)) {
        const __u64 inode = file->f_inode->i_ino;
        bpf_map_update_elem(&holders, &inode, &emptySocket, BPF_NOEXIST);
        struct Socket* holder = bpf_map_lookup_elem(&holders, &inode);
        // The service manager keeps a copy of the sockets that it hands to its services. A copy that a child of the
        // agent inherited must not make one of the agent's sockets the child's: pids wrap, so the child may come first.
        if (holder && (holder->flow.pid <= 1 || pidOf(task) == settings.agentPid)) {
            setOwner(holder, task);
        }
    }
    return 0;
}

static __always_inline int adopt(struct sock* sk) {
    if (sk) {
        const __u64 inode = BPF_CORE_READ(sk, sk_socket, file, f_inode, i_ino);
        struct Socket* holder = bpf_map_lookup_elem(&holders, &inode);
        if (holder) {
            bpf_sk_storage_get(&sockets, sk, holder, BPF_SK_STORAGE_GET_F_CREATE);
            bpf_map_delete_elem(&holders, &inode);
        }
    }
    return 0;
}

SEC("iter/tcp")
int adoptListeners(struct bpf_iter__tcp* item) {
    struct sock_common* sk = item->sk_common;
    return sk && sk->skc_state == BPF_TCP_LISTEN ? adopt((struct sock*)bpf_skc_to_tcp_sock(sk)) : 0;
}

SEC("iter/udp")
int adoptUdpSockets(struct bpf_iter__udp* item) {
    return adopt((struct sock*)item->udp_sk);
}
