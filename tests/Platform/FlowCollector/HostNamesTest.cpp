#include <arpa/inet.h>

#include <gmock/gmock.h>

#include "Platform/FlowCollector/HostNames.h"
#include "support/Dns.h"
#include "support/Files.h"

using namespace testing;

namespace {

ResolvedAddress address(const char* text) {
    ResolvedAddress bytes{};
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

TEST(DnsAnswerTest, FollowsAliasesAndSkipsRecordsOfOtherNames) {
    const auto answer = ParseDnsAnswer(DnsResponse(1, "WwW.Example.com",
                                                   {{"www.example.COM", "Edge.example.net"},
                                                    {"stranger.example", "192.0.2.66"},
                                                    {"edge.example.net", "192.0.2.7"},
                                                    {"edge.example.net", "2001:db8::7"}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, "www.example.com");
    EXPECT_THAT(answer->addresses, ElementsAre(address("::ffff:192.0.2.7"), address("2001:db8::7")));
}

TEST(DnsAnswerTest, TakesNoAddressFromWhatIsNotAWellFormedAnswer) {
    const auto addressesIn = [](const std::string& hex) {
        return ParseDnsAnswer(FromHex(hex)).value_or(DnsAnswer{}).addresses.size();
    };
    const std::string counts = "0001 0001 0000 0000";
    const std::string question = "016100 0001 0001";
    const std::string record = "c00c 0001 0001 0000003c 0004 c0000207";
    const std::string good = "0001 8180" + counts + question + record;
    ASSERT_EQ(addressesIn(good), 1);

    EXPECT_EQ(addressesIn("0001 0100" + counts + question + record), 0) << "a query";
    EXPECT_EQ(addressesIn("0001 8183" + counts + question + record), 0) << "an error";
    EXPECT_EQ(addressesIn("0001 8380" + counts + question + record), 0) << "truncated";
    EXPECT_EQ(addressesIn("0001 8180" + counts + "c00c 0001 0001" + record), 0) << "a name that points at itself";
    EXPECT_EQ(addressesIn("0001 8180" + counts + question + "c00c 001c 0001 0000003c 0004 c0000207"), 0) << "too short";
    for (Bytes cut = FromHex(good); !cut.empty();) {
        cut = Bytes(cut.begin(), cut.end() - 1);
        EXPECT_FALSE(ParseDnsAnswer(cut)) << cut.size();
    }
}

TEST(HostNamesTest, ForgetsTheLeastRecentlyUsed) {
    HostNames hosts;
    hosts.Learn({"used", {address("::1")}}, 10);
    hosts.Learn({"unused", {address("::2")}}, 10);
    EXPECT_EQ(hosts.NameAt(address("::1"), 9), "");

    for (uint64_t time = 11; time < 11 + HostNames::kCapacity; ++time) {
        hosts.Learn({std::to_string(time), {address("::3")}}, time);
        ASSERT_EQ(hosts.NameAt(address("::1"), 10), "used");
    }
    EXPECT_EQ(hosts.NameAt(address("::2"), 10), "");
    EXPECT_EQ(hosts.NameAt(address("::3"), 500), "500");
}

} // namespace
