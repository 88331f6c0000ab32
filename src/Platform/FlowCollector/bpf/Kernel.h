/*
 * Declares just those fields of the kernel's structures that the programs read, for the iterators
 * and hooks to follow from tasks, files and sockets. Between the push and pop of the attribute,
 * clang records each field access by name and the loader patches in the running kernel's offset.
 * So fields may be left out or reordered there, but their names must match the kernel's.
 */
#pragma once

#include <linux/bpf.h>
#include <linux/in.h>
#include <stdbool.h>
#include <stddef.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

// The few parts of the kernel's own structures that we read. Their offsets are looked up by name at load time.

enum { AF_INET = 2, AF_INET6 = 10, SOCK_STREAM = 1, SOCK_DGRAM = 2, SOCK_DONE = 1 };

// Stands outside the attribute, so a plain access uses the layout written here, which must match
// the kernel's.
struct upid {
    int nr;
    struct pid_namespace* ns;
};

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct ns_common {
    unsigned int inum;
};

struct pid_namespace {
    struct ns_common ns;
};

struct pid {
    unsigned int level;
    // Holds one entry per namespace level, so a pid at level 2 has three, whatever the declared
    // length.
    struct upid numbers[1];
};

struct qstr {
    const unsigned char* name;
};

struct dentry {
    struct qstr d_name;
};

struct path {
    struct dentry* dentry;
};

struct super_block {
    unsigned int s_dev;
};

struct inode {
    unsigned long i_ino;
    struct super_block* i_sb;
};

struct file {
    struct inode* f_inode;
    struct path f_path;
};

struct mm_struct {
    struct file* exe_file;
};

typedef struct {
    unsigned int val;
} kuid_t;

struct cred {
    kuid_t euid;
};

struct task_struct {
    int tgid;
    const struct cred* cred;
    __u64 self_exec_id;
    char comm[16];
    // Null once an exiting task has dropped its memory, which onRelease tests before it claims a
    // socket.
    struct mm_struct* mm;
    struct task_struct* real_parent;
    struct task_struct* group_leader;
    struct pid* thread_pid;
};

struct net {
    __u64 net_cookie;
};

typedef struct {
    struct net* net;
} possible_net_t;

struct sock_common {
    unsigned short skc_family;
    unsigned char skc_state;
    unsigned long skc_flags;
    possible_net_t skc_net;
};

struct sock {
    struct sock_common __sk_common;
    __u16 sk_type;
    __u16 sk_protocol;
    // adopt follows this to the file's inode number, the key under which findHolders stored the
    // owner.
    struct socket* sk_socket;
};

struct socket {
    struct file* file;
    struct sock* sk;
};

struct tcp_sock {
    __u64 bytes_received;
    __u64 bytes_acked;
    __u32 snd_una;
    __u32 snd_nxt;
    __u32 write_seq;
};

struct bpf_iter_meta {
    struct seq_file* seq;
};

struct bpf_iter__task_file {
    struct task_struct* task;
    struct file* file;
};

struct bpf_iter__tcp {
    struct bpf_iter_meta* meta;
    // May be a time-wait or request socket, hence the conversion by bpf_skc_to_tcp_sock before use
    // as a full one.
    struct sock_common* sk_common;
};

struct bpf_iter__udp {
    struct udp_sock* udp_sk;
};

#pragma clang attribute pop
