#pragma once

#include <cstddef>
#include <cstdint>

// What the flow collector sends to the agent. Numbers are in host byte order unless a comment says otherwise.

// Families keep their BSD numbers here and in PYXUtils; Linux's AF_INET6 is another one.
inline constexpr uint32_t kFamilyIPv4 = 2;
inline constexpr uint32_t kFamilyIPv6 = 30;

inline constexpr uint16_t kFlowFeedPort = 2056;
inline constexpr uint8_t kDatagramVersion = 1;
inline constexpr uint8_t kInitiatorRemote = 1;
inline constexpr uint32_t kMarkerFinalReport = 2;

enum DATAGRAM_TYPE : uint8_t { DATAGRAM_APP_FLOW = 1, DATAGRAM_PID_INFO = 2 };

#pragma pack(push, 1)

struct DATAGRAM_HEADER {
    uint16_t length;
    uint8_t version;
    uint8_t type;
};

// A process has opened a network socket.
struct PYX_PID_INFO {
    DATAGRAM_HEADER header{8, kDatagramVersion, DATAGRAM_PID_INFO};
    uint32_t pid = 0;
};

// A BSD sockaddr_in or sockaddr_in6.
struct FLOW_SOCKADDR {
    uint8_t length;
    uint8_t family;
    uint16_t port;   // Network byte order.
    uint8_t ipv4[4]; // With IPv6, the flow information.
    uint8_t ipv6[16];
    uint32_t scope;
};

struct FLOW_PROCESS {
    uint8_t hash[32]; // SHA-256 of the executable; all zero when not supplied.
    uint16_t nameLength;
    char name[292]; // Not terminated.
};

// One report on one flow.
struct APP_FLOW {
    DATAGRAM_HEADER header{1447, kDatagramVersion, DATAGRAM_APP_FLOW};
    FLOW_SOCKADDR local{};
    FLOW_SOCKADDR remote{};
    char destinationHost[256]{}; // NUL-terminated; international names in their ASCII-compatible form.
    uint32_t family = 0;         // Anything but kFamilyIPv4 means IPv6.
    uint32_t protocol = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint8_t reserved1[8]{};
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    uint64_t startMicroseconds = 0; // Since 1970.
    uint64_t endMicroseconds = 0;
    FLOW_PROCESS process{};
    FLOW_PROCESS parent{};
    uint8_t initiator = 0;         // Anything but kInitiatorRemote means that the local side began.
    uint32_t statisticsMarker = 0; // Only kMarkerFinalReport is counted in the usage statistics.
    uint8_t reserved2[418]{};
};

// What the kernel knew of the process that made or last used the socket of a flow, as it did so. Only the daemon's own
// collector sends it, right behind each APP_FLOW on the daemon's own channel; the loopback port never carries it.
struct FLOW_FACTS {
    uint32_t user = 0; // Effective.
    uint32_t reserved = 0;
    uint64_t programDevice = 0; // Of the executable's file system, as the mount table gives it; 0 with the inode when
    uint64_t programInode = 0;  // the kernel could not tell.
};

struct OWN_APP_FLOW {
    APP_FLOW flow;
    FLOW_FACTS facts;
};

#pragma pack(pop)

static_assert(sizeof(PYX_PID_INFO) == 8 && sizeof(APP_FLOW) == 1447 && sizeof(OWN_APP_FLOW) == 1447 + 24);
static_assert(offsetof(APP_FLOW, remote) == 32 && offsetof(APP_FLOW, family) == 316 && offsetof(APP_FLOW, pid) == 348 &&
              offsetof(APP_FLOW, process) == 372 && offsetof(APP_FLOW, parent) == 698 &&
              offsetof(APP_FLOW, initiator) == 1024);
