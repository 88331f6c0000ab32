#pragma once

#include "Platform/FlowCollector/KernelEvents.h"
#include "Platform/FlowCollector/bpf/Kernel.h"

// What we remember of a socket, whose it is, and how the daemon hears of it.

// The verifier must see a size checked in the very register that is then passed on.
#define KEEP_IN_REGISTER(value) asm volatile("" : "+r"(value))

enum {
    kSecond = 1000000000,
    kAllow = 1, // The verdict of every hook but the feed's guard: we only observe.
    kDrop = 0,
    kEventRingSize = 1 << 20,
    kShortNames = 64,
    kDnsPort = 53,
    kMaxPidNamespaceDepth = 8,
    kLoopbackFlowsPerSecond = 20,
};

struct Socket {
    struct Flow flow; // For UDP only the owner, and the key's socket once there are flows.
    char names[2 * kMaxFileName];
    __u64 program; // Of the last process seen using the socket; 0 while the owner is only a guess.
    bool open;     // A TCP connection whose final report is still to come.
};

struct Notice {
    __u64 program;
    __u64 time;
};

const volatile struct ProbeSettings settings = {};

// An accepted connection starts as a copy of its listener's entry.
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct Socket);
} sockets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, kEventRingSize);
} events SEC(".maps");

// Pids have a ring of their own, so that no flow is ever ahead of them.
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 16);
} notices SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 1024);
    __type(key, __u32);
    __type(value, struct Notice);
} lastNotices SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} lostFlows SEC(".maps");

__u64 loopbackSecond = 0;
__u64 loopbackFlows = 0;

static __always_inline void countLostFlow(void) {
    const __u32 first = 0;
    __u64* count = bpf_map_lookup_elem(&lostFlows, &first);
    if (count) {
        __sync_fetch_and_add(count, 1);
    }
}

static __always_inline bool isOurNetwork(void* context) {
    return bpf_get_netns_cookie(context) == settings.networkNamespace;
}

static __always_inline void mapIPv4(__u32 address[4], __u32 ipv4) {
    address[0] = address[1] = 0;
    address[2] = bpf_htonl(0xffff);
    address[3] = ipv4;
}

// The agent drops loopback flows and at most logs them for troubleshooting, which a few a second are enough for.
static __always_inline bool isWorthFollowing(const struct FlowKey* key) {
    const __u32* peer = key->remote;
    const bool loopback = (peer[0] | peer[1]) == 0 && ((peer[2] == bpf_htonl(0xffff) && *(__u8*)&peer[3] == 127) ||
                                                       (peer[2] == 0 && peer[3] == bpf_htonl(1)));
    if (!loopback) {
        return true;
    }
    const __u64 second = bpf_ktime_get_boot_ns() / kSecond;
    if (second != loopbackSecond) {
        loopbackSecond = second;
        loopbackFlows = 0;
    }
    if (loopbackFlows >= kLoopbackFlowsPerSecond) {
        return false;
    }
    ++loopbackFlows;
    return true;
}

// As the agent sees it; 0 for a process outside its pid namespace. The kernel's structures are read in place, which
// costs a load where a copy costs a call, but a number of a deeper namespace only through a copy.
static __always_inline __u32 pidOf(struct task_struct* task) {
    struct pid* pid = task->group_leader->thread_pid;
    if (pid->numbers[0].ns->ns.inum == settings.pidNamespace) {
        return pid->numbers[0].nr;
    }
    const struct upid* numbers = __builtin_preserve_access_index(&pid->numbers[0]);
    const __u32 deepest = pid->level;
    for (__u32 level = 1; level <= deepest && level < kMaxPidNamespaceDepth; ++level) {
        struct upid number;
        bpf_probe_read_kernel(&number, sizeof number, numbers + level);
        struct pid_namespace* space = number.ns;
        if (BPF_CORE_READ(space, ns.inum) == settings.pidNamespace) {
            return number.nr;
        }
    }
    return 0;
}

// Differs between processes, and changes when a process executes another program.
static __always_inline __u64 programOf(struct task_struct* task) {
    return task->self_exec_id << 32 | (__u32)task->tgid;
}

// Returns the size with the NUL. A kernel thread or an exiting process has no executable, only a short name.
static __always_inline __u32 readName(char* name, struct task_struct* task) {
    const struct mm_struct* mm = task->mm;
    const struct file* program = mm ? mm->exe_file : NULL;
    const void* source = program ? program->f_path.dentry->d_name.name : NULL;
    const long size = bpf_probe_read_kernel_str(name, kMaxFileName, source ? source : task->comm);
    return size > 0 && size <= kMaxFileName ? size : 1;
}

static __always_inline void setOwner(struct Socket* socket, struct task_struct* task) {
    struct task_struct* parent = task->real_parent;
    const struct mm_struct* mm = task->mm;
    const struct file* program = mm ? mm->exe_file : NULL;
    const struct inode* file = program ? program->f_inode : NULL;
    socket->flow.pid = pidOf(task);
    socket->flow.parentPid = pidOf(parent);
    socket->flow.user = task->cred->euid.val;
    socket->flow.programDevice = file ? file->i_sb->s_dev : 0;
    socket->flow.programInode = file ? file->i_ino : 0;
    const __u32 size = readName(socket->names, task);
    socket->flow.namesSize = size + readName(socket->names + size, parent);
}

// The agent may have forgotten a process, so it is told again, but at most once a second for the same program.
// `program` is 0 when unknown.
static __always_inline void announce(__u32 pid, __u64 program) {
    if (pid == 0 || pid == settings.agentPid) {
        return;
    }
    const struct Notice notice = {program, bpf_ktime_get_boot_ns()};
    const struct Notice* last = bpf_map_lookup_elem(&lastNotices, &pid);
    if (last && (program == 0 || last->program == program) && notice.time - last->time < kSecond) {
        return;
    }
    if (bpf_ringbuf_output(&notices, &pid, sizeof pid, 0) == 0) {
        bpf_map_update_elem(&lastNotices, &pid, &notice, BPF_ANY);
    }
}

// Only for hooks that run in a system call on the socket.
static __always_inline void claim(struct Socket* socket) {
    struct task_struct* task = bpf_get_current_task_btf();
    const __u64 program = programOf(task);
    if (socket->program != program) {
        socket->program = program;
        setOwner(socket, task);
        announce(socket->flow.pid, program);
    }
}

static __always_inline bool emitWithRoom(enum EventKind kind, const struct Flow* flow, const struct Socket* owner,
                                         __u32 room) {
    struct FlowEvent* event = bpf_ringbuf_reserve(&events, sizeof *event + room, 0);
    if (!event) {
        return false;
    }
    event->kind = kind;
    event->flow = *flow;
    event->flow.namesSize = owner->flow.namesSize;
    bpf_probe_read_kernel(event + 1, room, owner->names);
    bpf_ringbuf_submit(event, 0);
    return true;
}

// Room in the ring comes in constant sizes only, and most names are short.
static __always_inline bool emit(enum EventKind kind, const struct Flow* flow, const struct Socket* owner) {
    return owner->flow.namesSize <= kShortNames ? emitWithRoom(kind, flow, owner, kShortNames)
                                                : emitWithRoom(kind, flow, owner, sizeof owner->names);
}
