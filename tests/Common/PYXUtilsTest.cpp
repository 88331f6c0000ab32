#include <arpa/inet.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Common/PYXUtils.h"
#include "support/Fixtures.h"
#include "support/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace PYXUtils;

TEST(PYXUtils, CreatesOnlyTheDataDirectoryItself) {
    const LogCapture log;
    EXPECT_EQ(CreatePYXDirectory(), LV_SUCCESS);
    EXPECT_EQ(fs::status(kDataDirectory).permissions(), fs::perms(0700));
    fs::permissions(kDataDirectory, fs::perms(0750));
    EXPECT_EQ(CreatePYXDirectory(), LV_SUCCESS);
    EXPECT_EQ(fs::status(kDataDirectory).permissions(), fs::perms(0750));

    fs::remove_all("/opt/kavex/wardline");
    EXPECT_EQ(CreatePYXDirectory(), LV_FAILURE);
    EXPECT_TRUE(log.Has("Failed to create PYX Directory /opt/kavex/wardline/PYX with error code = 2."));

    std::string path;
    EXPECT_TRUE(GetPhoneHomeFilePath(path));
    EXPECT_EQ(path, "/opt/kavex/wardline/UsagePulse/moduledata/PYXPhoneHome.upf");
}

TEST(PYXUtils, WritesAddressesAsTheCLibraryDoes) {
    // Every arrangement of zero, all-ones and short groups.
    for (int arrangement = 0; arrangement < 6561; ++arrangement) {
        std::array<uint16_t, 8> groups{};
        int digits = arrangement;
        for (uint16_t& group : groups) {
            group = htons(std::array<uint16_t, 3>{0, 0xFFFF, 0x0A64}[digits % 3]);
            digits /= 3;
        }
        char expected[INET6_ADDRSTRLEN];
        ASSERT_EQ(PYXUtils::inet_ntop(kFamilyIPv6, &groups), ::inet_ntop(AF_INET6, &groups, expected, sizeof expected));
        ASSERT_EQ(PYXUtils::inet_ntop(kFamilyIPv4, &groups), ::inet_ntop(AF_INET, &groups, expected, sizeof expected));
    }
}

TEST(PYXUtils, SourceIsTheSideThatOpenedTheConnection) {
    for (const auto& [local, remote] : {std::pair{"192.0.2.1", "192.0.2.2"}, {"2001:db8::1", "::ffff:10.0.0.1"}}) {
        for (const uint8_t initiator : {0, 1, 2}) {
            APP_FLOW flow = MakeFlowDatagram(1, local, 1, remote, 2);
            flow.initiator = initiator;
            flow.family = flow.family == kFamilyIPv4 ? kFamilyIPv4 : 7;
            EXPECT_EQ(GetFlowSourceAddress(flow), initiator == 1 ? remote : local);
            EXPECT_EQ(GetFlowDestinationAddress(flow), initiator == 1 ? local : remote);
        }
    }
}

TEST(PYXUtils, ClassifiesAddresses) {
    const std::tuple<const char*, uint32_t, const char*> cases[] = {
        {"255.255.255.255", 2, "broadcast"},
        {"224.0.0.1", 2, "multicast"},
        {"239.255.255.250", 2, "multicast"},
        {"223.255.255.255", 2, ""},
        {"240.0.0.1", 2, ""},
        {"FF02::fb", 30, "multicast"},
        {"ff02::1", 7, ""},
        {"169.254.0.1", 2, "link-local"},
        {"169.25.4.1", 2, ""},
        {"170.254.0.1", 2, ""},
        {"FE80::1%eth0", 30, "link-local"},
        {"fe90::1", 30, ""},
        {"127.9.9.9", 2, "loopback"},
        {"::1", 30, "loopback"},
        {"7f00::1", 30, ""},
        {"::FFFF:127.0.0.1", 30, "loopback=127.0.0.1"},
        {"::ffff:128.0.0.1", 30, "=128.0.0.1"},
        {"::ffff:1", 30, ""},
    };
    const LogCapture log;
    for (const auto& [address, family, expected] : cases) {
        std::string found = CheckBroadcast(address) ? "broadcast" : "";
        found += CheckMulticast(address, family) ? "multicast" : "";
        found += CheckLinkLocal(address, family) ? "link-local" : "";
        found += CheckLoopback(address) ? "loopback" : "";
        std::string ipv4;
        found += CheckIPv4Mapped(address, ipv4) ? "=" : "";
        EXPECT_EQ(found + ipv4, expected) << address;
    }
    std::string ipv4;
    EXPECT_FALSE(CheckIPv4Mapped("::ffff:", ipv4) || CheckIPv4Mapped("::ffff:junk", ipv4) || CheckMulticast("f", 30));
    EXPECT_EQ(log.Text(), "");

    EXPECT_FALSE(CheckMulticast("224x.0.0.1", 2) || CheckLinkLocal("", 2) || CheckLoopback("localhost"));
    EXPECT_EQ(log.Count("CPYXAgent::checkMulticast - could not cast IP to int."), 2U);
    EXPECT_EQ(log.Count("Exception while converting string to ip address"), 1U);
}

TEST(PYXUtils, ValidatesNumbersAndHashes) {
    EXPECT_TRUE(IsValidPort(65535) && !IsValidPort(65536));
    uint32_t value = 0;
    EXPECT_EQ(StringToUInt32(std::string_view("42949672950").substr(0, 10), value), LV_SUCCESS);
    for (const char* text : {"", "4294967296", " 1", "1 ", "0x1"}) {
        EXPECT_EQ(StringToUInt32(text, value), LV_INVALID_ARGUMENT) << text;
    }
    EXPECT_EQ(value, UINT32_MAX);

    const LogCapture log;
    const std::string zeros(63, '0');
    EXPECT_TRUE(ValidateSHA256Hash(zeros + "F"));
    EXPECT_FALSE(ValidateSHA256Hash(zeros) || ValidateSHA256Hash(zeros + "0") || ValidateSHA256Hash(zeros + "g"));
    EXPECT_EQ(log.Count("SHA-256 hash should be 64 characters in length"), 1U);
    EXPECT_EQ(log.Count("SHA-256 hash has invalid characters"), 2U);
}

} // namespace
