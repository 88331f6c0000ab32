#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/System/Waker.h"

// An IPv4 or IPv6 address with its port, ready for connect(2).
struct HostAddress {
    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }

    // Without the port.
    std::string Text() const;

    sockaddr_storage storage{};
    socklen_t size = 0;
};

struct HostLookup {
    std::vector<HostAddress> addresses; // The system's first choice first.
    std::string error;                  // Why there are none.
};

// Resolves a name or an address text, and gives up as soon as `stop` is woken, however long the name server stays
// silent. Any thread.
HostLookup LookUpHost(const std::string& host, uint16_t port, const Waker& stop);

// Whether `host` is a dotted IPv4 address, or an IPv6 address with or without a scope.
bool IsAddressLiteral(std::string_view host);
