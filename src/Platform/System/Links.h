#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The machine's network interfaces as the kernel has them now. Any thread.

struct LinkAddress {
    bool IsLinkLocalIPv6() const { return text.starts_with("fe80:"); }

    bool isIPv4 = false;
    std::string text;
    std::string broadcast; // IPv4 only. The address itself where the subnet is too small to have one.
};

struct Link {
    // Bridges, bonds, VLANs and veths are Ethernet; tun, tap and WireGuard devices are tunnels.
    enum class Kind { Ethernet, WiFi, Tunnel, Other };

    uint32_t index = 0;
    std::string name;
    Kind kind = Kind::Other;
    std::string mac; // "02:00:5e:10:00:01", or empty.
    bool up = false;
    bool running = false; // Up, and with a carrier.
    bool loopback = false;
    uint32_t carrierChanges = 0;
    std::vector<LinkAddress> addresses; // IPv4 first. Without those that cannot be used yet.
};

// Nothing, with errno set, when the kernel cannot be asked.
std::optional<std::vector<Link>> ReadLinks();

// The name of the Wi-Fi network that the link has joined, if any.
std::optional<std::string> ReadSsid(const Link& link);
