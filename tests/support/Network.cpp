#include "support/Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "support/Files.h"
#include "support/Process.h"

namespace {

void check(int result, const char* call) {
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), call);
    }
}

// A socket stays in the namespace in which it was made.
UniqueFd makeSocket(int family, int type, bool onTestHost) {
    const UniqueFd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (onTestHost) {
        check(setns(UniqueFd(open("/run/netns/testhost", O_RDONLY | O_CLOEXEC)).Get(), CLONE_NEWNET), "setns");
    }
    UniqueFd made(socket(family, type | SOCK_CLOEXEC, 0));
    if (onTestHost) {
        check(setns(home.Get(), CLONE_NEWNET), "setns");
    }
    check(made.Get(), "socket");
    return made;
}

} // namespace

void AddTestHost() {
    Shell("'" + SourcePath("scripts/test-host") + "'");
}

SocketAddress::SocketAddress(const std::string& address, uint16_t port) {
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) == 1) {
        storage.ss_family = AF_INET;
        size = sizeof ipv4;
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) == 1) {
        storage.ss_family = AF_INET6;
        size = sizeof ipv6;
    } else {
        throw std::invalid_argument(address);
    }
    ipv4.sin_port = htons(port); // In the same place for both families.
}

UniqueFd ServerSocket(int type, const std::string& address, uint16_t port) {
    const SocketAddress local(address, port);
    UniqueFd server = makeSocket(local.storage.ss_family, type, address == kTestHostIPv4 || address == kTestHostIPv6);
    const int reuse = type == SOCK_STREAM ? 1 : 0;
    check(setsockopt(server.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), "setsockopt");
    check(bind(server.Get(), local.Get(), local.size), "bind");
    if (type == SOCK_STREAM) {
        check(listen(server.Get(), SOMAXCONN), "listen");
    }
    return server;
}

UniqueFd ClientSocket(int type, const std::string& peer, uint16_t port) {
    const SocketAddress remote(peer, port);
    UniqueFd client = makeSocket(remote.storage.ss_family, type, peer == kLocalIPv4 || peer == kLocalIPv6);
    check(connect(client.Get(), remote.Get(), remote.size), "connect");
    return client;
}

uint16_t LocalPort(const UniqueFd& socket) {
    sockaddr_in6 address{};
    socklen_t size = sizeof address;
    check(getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
    return ntohs(address.sin6_port);
}

uint64_t RefusedDatagrams() {
    // Two lines begin with "Udp:", the names of the counters and then their values.
    std::ifstream table("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(table, line);) {
        if (!line.starts_with("Udp: ")) {
            continue;
        }
        std::istringstream fields(line.substr(5));
        if (names.empty()) {
            names.assign(std::istream_iterator<std::string>(fields), {});
            continue;
        }
        for (const std::string& name : names) {
            uint64_t value = 0;
            fields >> value;
            if (name == "NoPorts") {
                return value;
            }
        }
    }
    throw std::runtime_error("/proc/net/snmp has no count of UDP datagrams without a socket");
}
