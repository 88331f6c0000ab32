#pragma once

#include <linux/types.h>

// What the programs in bpf/ and the daemon share; compiled as both C and C++. Times are nanoseconds since boot.

enum {
    kMaxFileName = 256, // With its NUL.
    kMaxUdpFlows = 16384,
    kMaxDnsQuery = 272, // The header and the longest question.
};

// So that nobody's UDP flows crowd out those of others, each user but root and the system's may have so many followed
// at once, and all of them together half the table. The counts are kept by user id, of so many users with flows at
// once, and under kAllUsers for all of them together.
enum {
    kFirstOrdinaryUser = 1000,
    kUdpFlowsOfAUser = kMaxUdpFlows / 8,
    kUdpFlowsOfAllUsers = kMaxUdpFlows / 2,
    kMaxUdpUsers = 4096,
    kAllUsers = -1, // No user has this id.
};

// Fixed before the programs are loaded.
struct ProbeSettings {
    __u64 networkNamespace; // Its cookie.
    __u32 pidNamespace;     // Its inode.
    __u32 agentPid;
    __u32 agentUser; // Its effective user id.
};

// Where the daemon reads the collector's datagrams, in network byte order. A port of 0 guards nothing.
struct FeedEndpoint {
    __u32 address;
    __u16 port;
    __u16 unused;
};

// In network byte order, with IPv4 addresses in their IPv4-mapped form.
struct FlowKey {
    __u64 socket; // The cookie of a UDP socket. It comes first so that the flows of one socket sort together.
    __u32 local[4];
    __u32 remote[4];
    __u16 localPort;
    __u16 remotePort;
    __u32 protocol; // In host byte order.
};

struct Flow {
    struct FlowKey key;
    __u64 start;
    __u64 end;
    __u64 bytesIn;
    __u64 bytesOut;
    __u32 pid;
    __u32 parentPid;
    __u32 inbound;
    __u32 namesSize; // Of the owner's and its parent's file names, each with its NUL.
    // Of the owner, when it made or last used the socket: what /proc may no longer show once it has ended or begun
    // another program. The executable's device is numbered as in the kernel; both are 0 when it had none.
    __u32 user; // Effective.
    __u32 programDevice;
    __u64 programInode;
};

// What a UDP flow takes of its user's share. The user is the owner of its socket. A flow is always counted among
// those of all users, and among its user's own unless their count could not be had (see bpf/Packets.h).
struct UdpShare {
    __u32 user;
    __u32 ownCounted;
};

// An entry of the kernel's UDP table.
struct UdpFlow {
    struct Flow flow;
    struct UdpShare share;
};

// The first eight bytes of every event.
enum EventKind {
    kEventTcpClosed,
    kEventUdpOwned,  // A flow has entered the UDP table, or has found its real owner.
    kEventUdpClosed, // Only the key's socket is set.
    kEventDnsAnswer,
};

// The names follow.
struct FlowEvent {
    __u64 kind;
    struct Flow flow;
};

struct DnsQuery {
    __u8 bytes[kMaxDnsQuery]; // Padded with zeros.
};

// The answer follows.
struct DnsEvent {
    __u64 kind;
    __u64 time;
    __u64 answerSize;
    struct DnsQuery query;
};
