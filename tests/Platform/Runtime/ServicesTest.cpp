#include <fnmatch.h>
#include <sys/mount.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "Platform/Runtime/DeviceInfo.h"
#include "Platform/Runtime/LZS.h"
#include "Platform/Runtime/Utils.h"
#include "support/Files.h"
#include "support/Process.h"

namespace {

using namespace LVRuntime::Utils;
using namespace std::string_literals;

TEST(RuntimeUtils, PatternsMatchAsInTheShell) {
    std::mt19937 random(1);
    const auto word = [&](std::string_view letters) {
        std::string text(random() % 7, ' ');
        std::generate(text.begin(), text.end(), [&] { return letters[random() % letters.size()]; });
        return text;
    };
    for (int round = 0; round < 20'000; ++round) {
        const std::string text = word("aaA/*");
        const std::string pattern = word("aA/**?");
        ASSERT_EQ(MatchPattern(text, pattern), fnmatch(pattern.c_str(), text.c_str(), 0) == 0)
            << text << " " << pattern;
    }
    EXPECT_TRUE(MatchPattern("b\u00fccher", "b?cher"));
    EXPECT_FALSE(MatchPattern("\u20ac", "*??"));
    EXPECT_TRUE(MatchPattern("dom\\[a]", "dom\\[a]*"));
    // A matcher that tries every split would never finish.
    EXPECT_FALSE(MatchPattern(std::string(2000, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(RuntimeUtils, PrefixesMatchWithinOneFamily) {
    const std::tuple<const char*, const char*, uint32_t, bool> cases[] = {
        {"10.1.127.3", "10.1.0.0", 17, true},      {"10.1.128.3", "10.1.0.0", 17, false},
        {"11.1.0.0", "10.1.0.0", 17, false},       {"8.8.8.8", "10.0.0.1", 0, true},
        {"10.0.0.1", "10.0.0.1", 32, true},        {"10.0.0.1", "10.0.0.1", 33, false},
        {"fe80::1%eth0", "fe80::1", 128, true},    {"2001:db8::1", "2001:db8::", 127, true},
        {"2001:db8::1", "2001:db8::", 128, false}, {"::1", "::1", 129, false},
        {"::ffff:10.0.0.1", "10.0.0.0", 8, false}, {"0.0.0.0", "::", 0, false},
    };
    for (const auto& [address, network, length, matches] : cases) {
        EXPECT_EQ(IsCIDRMatch(ParseIpAddress(address).value(), ParseIpAddress(network).value(), length), matches)
            << address << " in " << network << "/" << length;
    }
    for (const std::string& text : {""s, "10.1"s, "10.0.0.1%eth0"s, "1::2::3"s, std::string(500, ':')}) {
        EXPECT_FALSE(ParseIpAddress(text)) << text;
    }
}

TEST(RuntimeUtils, HexIsDecodedWholeOrNotAtAll) {
    EXPECT_EQ(EncodeToHex("\0\x9a\xff"s), "009aff");
    EXPECT_EQ(EncodeHexToByte("009aFF"), "\0\x9a\xff"s);
    for (const char* text : {"009", "00g0", "000g", "00-1", "00 1"}) {
        EXPECT_EQ(EncodeHexToByte(text), "") << text;
    }
}

TEST(RuntimeUtils, DescribesFiles) {
    const std::string path = ScratchPath("sparse");
    EXPECT_EQ(GetFileSize(path), kUnknownFileSize);
    WriteFile(path, "abc");
    EXPECT_EQ(GetFileSize(path), 3U);
    std::filesystem::resize_file(path, (1ULL << 32) + 3);
    EXPECT_EQ(GetFileSize(path), kUnknownFileSize - 1);
    EXPECT_EQ(GetFileNamesFromPaths({"/usr/lib/a.so", "b", "/c/"}), (std::vector<std::string>{"a.so", "b", ""}));
}

TEST(DeviceInfo, UdidIsAKeyedHashOfTheMachineIdTakenOnce) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    ReplaceFile("/etc/machine-id", id + "\n");
    const std::string expected =
        Shell("printf 'lvpyxagent UDID' | openssl dgst -r -sha256 -mac HMAC -macopt hexkey:" + id).substr(0, 40);
    for (int call = 0; call < 2; ++call) {
        std::string udid;
        EXPECT_EQ(CDeviceInfo::GetUDID(udid), LV_SUCCESS);
        EXPECT_EQ(udid, expected);
        std::filesystem::remove("/etc/machine-id");
    }
}

TEST(DeviceInfo, MachinesWithoutAnIdDoNotShareAUdid) {
    ReplaceFile("/etc/machine-id", "uninitialized\n");
    std::string udid;
    EXPECT_EQ(CDeviceInfo::GetUDID(udid), LV_FAILURE);
}

TEST(DeviceInfo, NamesComeFromTheFirmwareOrFallBack) {
    ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0);
    const auto describe = [] {
        std::string host;
        std::string manufacturer;
        std::string type;
        EXPECT_EQ(CDeviceInfo::GetHostName(host), LV_SUCCESS);
        EXPECT_EQ(CDeviceInfo::GetManufacturerName(manufacturer), LV_SUCCESS);
        EXPECT_EQ(CDeviceInfo::GetSystemType(type), LV_SUCCESS);
        return host + "|" + manufacturer + "|" + type + "\n";
    };
    Shell("hostname desk.example");
    EXPECT_EQ(describe(), "desk.example|Unknown|" + Shell("uname -m"));

    WriteFile("/sys/class/dmi/id/sys_vendor", "  \n");
    WriteFile("/sys/class/dmi/id/board_vendor", "Example Inc.\n");
    WriteFile("/sys/class/dmi/id/product_name", "Model 7  \n");
    EXPECT_EQ(describe(), "desk.example|Example Inc.|Model 7\n");
    umount("/sys/class");
}

TEST(DeviceInfo, OsTextsComeFromTheDistributionAndNumbersFromTheKernel) {
    const std::string kernel = Shell("uname -r | tr -d '\\n'");
    const std::pair<const char*, std::string> cases[] = {
        {"PRETTY_NAME=\"No\"\n# NAME=No\n\nNAME=\"An \\\"OS\\\"\"\nVERSION='10.13 (x)'\nVERSION_ID=9",
         "An \"OS\"|10.13 (x)"},
        {"NAME=Plain\nVERSION=\"\"\nVERSION_ID=10.13\n", "Plain|10.13"},
        {"", "Linux|" + kernel},
    };
    for (const auto& [contents, expected] : cases) {
        ReplaceFile("/etc/os-release", contents);
        const OS_VERSION_INFO info = GetOsVersion();
        EXPECT_EQ(info.name + "|" + info.version, expected);
        EXPECT_EQ(info.edition, "Linux " + kernel);
        EXPECT_TRUE(kernel.starts_with(std::to_string(info.major) + "." + std::to_string(info.minor)));
    }
}

TEST(Lzs, WorksInPlaceAndLeavesATooSmallBufferAlone) {
    CLZS lzs;
    const Bytes plain(1'000'000, 'a');
    Bytes buffer = plain;
    uint32_t packedSize = 0;
    EXPECT_EQ(lzs.Compress(buffer, std::span(buffer).first(20), packedSize), LV_BUFFER_TOO_SMALL);
    EXPECT_TRUE(buffer == plain);
    ASSERT_EQ(lzs.Compress(buffer, buffer, packedSize), LV_SUCCESS);
    EXPECT_LT(packedSize, 5000U);

    const ByteView packed = ByteView(buffer).first(packedSize);
    uint32_t size = 0;
    EXPECT_EQ(lzs.Decompress(packed, std::span(buffer).first(plain.size() - 1), size), LV_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, plain.size());
    EXPECT_EQ(lzs.Decompress(packed, buffer, size), LV_SUCCESS);
    EXPECT_TRUE(buffer == plain);
}

TEST(Lzs, RejectsEveryDamagedFormWithoutAskingForRoom) {
    CLZS lzs;
    const std::string plain = "one record, one record, and no other kind";
    Bytes packed(200);
    uint32_t size = 0;
    ASSERT_EQ(lzs.Compress(AsBytes(plain), packed, size), LV_SUCCESS);
    packed.resize(size);

    EXPECT_EQ(lzs.Decompress(AsBytes(plain), {}, size), LV_INVALID_ARGUMENT);
    for (size_t at = 0; at < packed.size(); ++at) {
        Bytes damaged = packed;
        damaged[at] ^= 0x41;
        EXPECT_EQ(lzs.Decompress(damaged, {}, size), LV_INVALID_ARGUMENT) << at;
        EXPECT_EQ(lzs.Decompress(ByteView(packed).first(at), {}, size), LV_INVALID_ARGUMENT) << at;
    }
}

} // namespace
