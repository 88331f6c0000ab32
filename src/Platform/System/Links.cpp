#include "Platform/System/Links.h"

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <cstdio>

#include "Platform/System/Netlink.h"

using Netlink::As;
using Netlink::Attributes;
using Netlink::BytesOf;

namespace {

// With a mask the kernel makes its datagrams large enough for the largest link; without, it may end the list early.
struct LinkRequest {
    ifinfomsg header{};
    nlattr attribute{sizeof(nlattr) + sizeof(uint32_t), IFLA_EXT_MASK};
    uint32_t mask = RTEXT_FILTER_SKIP_STATS;
};

Link::Kind kindOf(const std::string& name, uint16_t hardware, std::string_view driver) {
    if (driver == "tun" || driver == "wireguard") {
        return Link::Kind::Tunnel;
    }
    if (hardware != ARPHRD_ETHER) {
        return Link::Kind::Other;
    }
    // Over netlink a Wi-Fi device looks like any Ethernet device.
    const auto has = [&](const char* entry) { return access(("/sys/class/net/" + name + entry).c_str(), F_OK) == 0; };
    return has("/phy80211") || has("/wireless") ? Link::Kind::WiFi : Link::Kind::Ethernet;
}

std::string macText(ByteView mac) {
    char text[sizeof "00:00:00:00:00:00"] = "";
    if (mac.size() == 6) {
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
    }
    return text;
}

Link parseLink(ByteView message) {
    const auto header = As<ifinfomsg>(message);
    const Attributes attributes(message, sizeof header);
    Link link;
    link.index = header.ifi_index;
    link.name = attributes.Text(IFLA_IFNAME);
    link.kind = kindOf(link.name, header.ifi_type, Attributes(attributes.Get(IFLA_LINKINFO)).Text(IFLA_INFO_KIND));
    link.mac = macText(attributes.Get(IFLA_ADDRESS));
    link.up = (header.ifi_flags & IFF_UP) != 0;
    link.running = (header.ifi_flags & IFF_RUNNING) != 0;
    link.loopback = (header.ifi_flags & IFF_LOOPBACK) != 0;
    link.carrierChanges = As<uint32_t>(attributes.Get(IFLA_CARRIER_CHANGES));
    return link;
}

template <typename Address>
std::string addressText(int family, const Address& address) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, &address, text, sizeof text);
    return text;
}

std::optional<LinkAddress> parseAddress(ByteView message) {
    const auto header = As<ifaddrmsg>(message);
    const Attributes attributes(message, sizeof header);
    // On a point-to-point link IFA_ADDRESS is the peer's.
    const ByteView own = attributes.Get(attributes.Get(IFA_LOCAL).empty() ? IFA_ADDRESS : IFA_LOCAL);
    if (header.ifa_family == AF_INET) {
        // The other address of a 31-bit subnet is a neighbour (RFC 3021).
        const uint32_t hostBits = header.ifa_prefixlen < 31 ? htonl(UINT32_MAX >> header.ifa_prefixlen) : 0;
        const auto address = As<uint32_t>(own);
        return LinkAddress{true, addressText(AF_INET, address), addressText(AF_INET, address | hostBits)};
    }
    if (header.ifa_family == AF_INET6 && (header.ifa_flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) != IFA_F_TENTATIVE) {
        return LinkAddress{false, addressText(AF_INET6, As<in6_addr>(own)), {}};
    }
    return std::nullopt;
}

// From a generic netlink table: the attribute `wanted` of the entry whose attribute `key` is `value`. Empty if none.
std::string lookUp(uint16_t family, uint8_t command, uint16_t key, ByteView value, uint16_t wanted) {
    const genlmsghdr header{command, 1, 0};
    for (const Bytes& entry : Netlink::Dump(NETLINK_GENERIC, family, BytesOf(header)).value_or(std::vector<Bytes>())) {
        if (const Attributes attributes(entry, sizeof header); AsText(attributes.Get(key)) == AsText(value)) {
            return std::string(AsText(attributes.Get(wanted)));
        }
    }
    return {};
}

} // namespace

std::optional<std::vector<Link>> ReadLinks() {
    const auto linkMessages = Netlink::Dump(NETLINK_ROUTE, RTM_GETLINK, BytesOf(LinkRequest{}));
    if (!linkMessages) {
        return std::nullopt;
    }
    const auto addressMessages = Netlink::Dump(NETLINK_ROUTE, RTM_GETADDR, BytesOf(ifaddrmsg{}));
    if (!addressMessages) {
        return std::nullopt;
    }
    std::map<uint32_t, std::vector<LinkAddress>> addresses;
    for (const Bytes& message : *addressMessages) {
        if (std::optional<LinkAddress> address = parseAddress(message)) {
            addresses[As<ifaddrmsg>(message).ifa_index].push_back(std::move(*address));
        }
    }
    std::vector<Link> links;
    for (const Bytes& message : *linkMessages) {
        Link& link = links.emplace_back(parseLink(message));
        link.addresses = std::move(addresses[link.index]);
    }
    return links;
}

std::optional<std::string> ReadSsid(const Link& link) {
    const std::string family = lookUp(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME,
                                      BytesOf(NL80211_GENL_NAME), CTRL_ATTR_FAMILY_ID);
    if (family.empty()) {
        return std::nullopt;
    }
    std::string ssid = lookUp(As<uint16_t>(AsBytes(family)), NL80211_CMD_GET_INTERFACE, NL80211_ATTR_IFINDEX,
                              BytesOf(link.index), NL80211_ATTR_SSID);
    // An SSID may hold any bytes, and a stored text ends at a NUL.
    ssid.resize(std::min(ssid.find('\0'), ssid.size()));
    return ssid.empty() ? std::nullopt : std::optional(ssid);
}
