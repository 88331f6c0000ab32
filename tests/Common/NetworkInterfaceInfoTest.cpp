/*
 * Checks which DNS suffix is found for a local address by writing the resolver files on disk and
 * asking for addresses on eth0. Populating reads the files into a table and lookups answer from
 * it. A miss may refresh the table, within limits that the second test measures with a clock it
 * moves by hand.
 */
#include <net/if.h>

#include <gtest/gtest.h>

#include "Common/NetworkInterfaceInfo.h"
#include "support/Files.h"
#include "support/Log.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/TestClock.h"
#include "support/Wait.h"

namespace {

// "miss" stands for a failed lookup, which is not the same as a successful one with an empty
// suffix.
std::string suffixOf(CNetworkInterfaceInfo& info, const std::string& address) {
    std::string suffix;
    return info.GetDNSSuffix(address, suffix) == LV_SUCCESS ? suffix : "miss";
}

TEST(NetworkInterfaceInfo, PrefersTheInterfacesOwnDomainToTheMachines) {
    AddTestHost();
    const std::string index = std::to_string(if_nametoindex("eth0"));
    const LogCapture log;
    CNetworkInterfaceInfo info;
    // The steps build on each other, as earlier files stay in place. The empty DOMAINS of the
    // fifth step thus falls back to own.example from the resolv.conf of the fourth.
    const struct {
        std::string path;
        std::string contents;
        std::string suffix;
    } steps[] = {
        {"/etc/resolv.conf", "# domain old.example\nsearch .\n", ""},
        {"/etc/resolv.conf", "search bücher.example\n", "miss"},
        {"/etc/resolv.conf", "search old.example\nsearch\tone.example. two.example\n", "one.example"},
        {"/etc/resolv.conf", "domain own.example ; a remark\nsearch one.example\n", "own.example"},
        {"/run/systemd/netif/links/" + index, "ROUTE_DOMAINS=x.example\nDOMAINS=\n", "own.example"},
        {"/run/systemd/netif/links/" + index, "DOMAINS=leased.example b.example\n", "leased.example"},
        {"/run/systemd/resolve/netif/" + index, "DOMAINS=~. ~routed.example link.example\n", "link.example"},
    };
    for (const auto& [path, contents, suffix] : steps) {
        WriteFile(path, contents);
        ASSERT_EQ(info.PopulateDNSSuffix(true), LV_SUCCESS);
        for (const char* address : {kLocalIPv4, kLocalIPv6, "::ffff:192.0.2.1"}) {
            EXPECT_EQ(suffixOf(info, address), suffix) << address << " with " << contents;
        }
    }
    EXPECT_TRUE(log.Has("Failed to get DNS sufix for interface eth0 with ip address 192.0.2.1."));
    EXPECT_EQ(suffixOf(info, "127.0.0.1"), "miss");
    EXPECT_EQ(suffixOf(info, kTestHostIPv4), "miss");

    Shell("for n in $(seq 80); do echo address add 10.0.0.$n/32 dev eth0; done | ip -batch -");
    info.PopulateDNSSuffix(true);
    EXPECT_EQ(suffixOf(info, "10.0.0.80"), "link.example");
    Shell("ip link set eth0 down");
    info.PopulateDNSSuffix(true);
    EXPECT_EQ(suffixOf(info, kLocalIPv4), "miss");
}

TEST(NetworkInterfaceInfo, MissesRefreshAtMostFiveTimesAndTwoSecondsApart) {
    AddTestHost();
    WriteFile("/etc/resolv.conf", "domain first.example\n");
    TestClock clock(0);
    CNetworkInterfaceInfo info(clock);
    // Written after construction has read the first domain, so later.example can turn up only
    // through a refresh.
    WriteFile("/etc/resolv.conf", "domain later.example\n");
    // The first lookup of a new address misses, and the refresh it may cause shows in the second.
    // The command is replace, not add, because a host is tried twice.
    const auto isLearned = [&](int host) {
        const std::string address = "10.0.0." + std::to_string(host);
        Shell("ip address replace " + address + "/32 dev eth0");
        EXPECT_EQ(suffixOf(info, address), "miss");
        return suffixOf(info, address) == "later.example";
    };
    // A miss 1999 ms after the last refresh changes nothing, one at 2000 ms refreshes. The sixth
    // host stays unknown because five refreshes have been used up.
    for (int host = 1; host <= 6; ++host) {
        clock.Advance(1999ms);
        EXPECT_FALSE(isLearned(host));
        clock.Advance(1ms);
        EXPECT_EQ(isLearned(host), host <= 5);
    }
    // Refreshes caused by misses leave the entries of known addresses as they were.
    EXPECT_EQ(suffixOf(info, kLocalIPv4), "first.example");

    // An explicit population restores the allowance, so a miss can refresh again two seconds
    // later.
    info.PopulateDNSSuffix(true);
    clock.Advance(2s);
    EXPECT_TRUE(isLearned(7));
}

} // namespace
