#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "Platform/System/UniqueFd.h"

// All of these throw when they fail.

inline constexpr const char* kLocalIPv4 = "192.0.2.1";
inline constexpr const char* kLocalIPv6 = "2001:db8::1";
inline constexpr const char* kTestHostIPv4 = "192.0.2.2";
inline constexpr const char* kTestHostIPv6 = "2001:db8::2";

// Gives the sandbox its interface eth0, with the test host behind it. See scripts/test-host.
void AddTestHost();

struct SocketAddress {
    SocketAddress(const std::string& address, uint16_t port);

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }

    sockaddr_storage storage{};
    socklen_t size = 0;
};

// A socket of `type`, listening if it is a stream. With one of the test host's addresses it lives on the test host.
UniqueFd ServerSocket(int type, const std::string& address, uint16_t port = 0);

// A connected socket. With one of the sandbox's eth0 addresses as its peer it lives on the test host.
UniqueFd ClientSocket(int type, const std::string& peer, uint16_t port);

uint16_t LocalPort(const UniqueFd& socket);

// How many datagrams this network namespace has answered with a refusal, for want of a socket on their port.
uint64_t RefusedDatagrams();
