#include <gtest/gtest.h>

#include "Agent/DropRules.h"
#include "support/Fixtures.h"

namespace {

std::optional<DROP_REASON> byTexts(const std::string& destination, const std::string& source) {
    return FindDropReasonOfTexts(destination, source, kFamilyIPv4);
}

TEST(DropRules, IPv4AddressesAreJudgedAsTheirTextsAre) {
    for (int first = 0; first < 256; ++first) {
        for (const int second : {0, 1, 253, 254, 255}) {
            const std::string address = std::to_string(first) + "." + std::to_string(second) + ".7.9";
            SCOPED_TRACE(address);
            for (const uint8_t initiator : {uint8_t{0}, kInitiatorRemote}) {
                APP_FLOW remote = MakeFlowDatagram(2, "192.0.2.1", 40000, address);
                remote.initiator = initiator;
                EXPECT_EQ(FindDropReason(remote), initiator == kInitiatorRemote ? byTexts("192.0.2.1", address)
                                                                                : byTexts(address, "192.0.2.1"));
                APP_FLOW local = MakeFlowDatagram(2, address, 40000, "192.0.2.2");
                local.initiator = initiator;
                EXPECT_EQ(FindDropReason(local), initiator == kInitiatorRemote ? byTexts(address, "192.0.2.2")
                                                                               : byTexts("192.0.2.2", address));
            }
        }
    }
}

TEST(DropRules, TheFirstRuleThatAppliesGivesTheReason) {
    struct Case {
        const char* local;
        const char* remote;
        std::optional<DROP_REASON> reason;
    };
    for (const Case& test : {
             Case{"192.0.2.1", "192.0.2.2", std::nullopt},
             Case{"127.0.0.1", "224.0.0.251", DROP_MULTICAST},
             Case{"169.254.1.1", "127.0.0.1", DROP_LINK_LOCAL},
             Case{"10.0.0.1", "239.255.255.250", DROP_MULTICAST},
             Case{"10.0.0.1", "240.0.0.1", std::nullopt},
             Case{"127.0.0.1", "10.0.0.1", DROP_LOOPBACK},
             Case{"::1", "2001:db8::1", DROP_LOOPBACK},
             Case{"fe80::1", "ff02::fb", DROP_MULTICAST},
             Case{"fe80::1", "2001:db8::1", DROP_LINK_LOCAL},
             Case{"2001:db8::1", "2001:db8::2", std::nullopt},
         }) {
        SCOPED_TRACE(std::string(test.local) + " " + test.remote);
        EXPECT_EQ(FindDropReason(MakeFlowDatagram(2, test.local, 40000, test.remote)), test.reason);
    }
}

} // namespace
