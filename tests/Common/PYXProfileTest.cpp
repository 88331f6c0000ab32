/*
 * Writes XML profiles to disk, loads them and reads the outcome back from the profile singleton.
 * Its settings outlast a load, so a test can check what a later, broken or deleted file leaves in
 * force; the global ProfileValid tells whether the last load succeeded. Policies are looked up by
 * the trust state held in a second singleton, which the fixture sets directly or a published VPN
 * state supplies. A lookup that finds no valid profile loads the file itself, so writing the file
 * alone can be enough.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Agent/PYXFlowObject.h"
#include "Common/OnPremPYXProfile.h"
#include "Common/PYXTND.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Log.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"

namespace {

const std::string kCollector = "<CollectorIP>collector.example</CollectorIP><Port>4740</Port><Secure>TRUE</Secure>";
// What kCollector must produce; change the two together.
const CollectorSettings kCollectorSettings{"collector.example", 4740, true};
// A keyword outside the accepted ones fails the load without a log message, which suits tests that
// check the log for something else.
const std::string kInvalidValue = "<CollectionMode>sometimes</CollectionMode>";
// Ignores flows whose field 11, the destination port, equals 53. The 3 is written as a character
// reference, so the filter value has to be joined from pieces as well.
const std::string kIgnoreDns =
    "<FlowFilterRules><Rule><FilterType>ignore</FilterType><Equals><Field>11</Field><Value>5&#51;</Value></Equals>"
    "</Rule></FlowFilterRules>";

// Puts the network type first, because fields and filters that come before it are not kept.
std::string policy(const std::string& networks, const std::string& elements) {
    return Element("Policy", Element("NetworkType", networks) + elements);
}

std::string excluding(const std::string& fields) {
    return "<Type>exclude</Type>" + Element("Fields", fields);
}

// One letter for each of the ids 1 to 4: collected, excluded or anonymised.
std::string treatment(const CDataCollectionPolicy& rules) {
    std::string letters;
    for (uint32_t id = 1; id <= 4; ++id) {
        // Exclusion is asked first and hides anonymisation. A default policy is reported by that
        // word whatever its letters are, so "cccc" would mean a policy that exists but does not
        // touch these ids.
        letters += rules.IsExcluded(id) ? 'x' : rules.IsAnonymised(id) ? 'a' : 'c';
    }
    return rules.IsDefault() ? "default" : letters;
}

bool allowsDns(const CDataCollectionPolicy& rules) {
    PYXFlowObject flow;
    flow.protocol = 17;
    flow.destinationPort = 53;
    // Starts as refused, so a call that fails to set the result cannot pass for an allowed flow.
    bool allowed = false;
    rules.IsAllowed(flow, allowed);
    return allowed;
}

struct Profile : testing::Test {
    bool Load(const std::string& elements) {
        // Cleared before the load, so that messages checked afterwards belong to this load.
        log.Clear();
        WriteProfile(elements);
        const bool loaded = CPYXProfile::LoadProfile() == LV_SUCCESS;
        // The global flag has to agree with the status after each load, good or bad.
        EXPECT_EQ(ProfileValid, loaded);
        return loaded;
    }

    CDataCollectionPolicy PolicyOn(TNDState network, bool knox = false) {
        // Feeds the state straight into the singleton, so no VPN service needs to run. The state
        // stays until the next call.
        CPYXTND::GetInstance().OnTrustedStateChange(network);
        return profile.GetCurrentDataCollectionPolicy(knox);
    }

    // Leaves out the collector and the policies on purpose, since a reset after a deleted file
    // keeps both.
    void ExpectDefaults() const {
        EXPECT_EQ(profile.GetCollectionMode(), OFF);
        EXPECT_EQ(profile.GetIPFIXInterval(), 999U);
        EXPECT_EQ(profile.GetAggInterval(), 5000U);
        EXPECT_EQ(profile.GetThrottleRate(), 64000U);
        EXPECT_EQ(profile.GetTemplateReportInterval(), 1440U);
        EXPECT_EQ(profile.GetMaxSize(), 50);
        EXPECT_EQ(profile.GetMaxDuration(), 999);
        EXPECT_FALSE(profile.GetBroadcast() || profile.GetMulticast() || profile.GetKnoxOnly());
        EXPECT_FALSE(profile.HasTrustedServerList() || profile.IsPatternSet());
    }

    uint32_t Number(const std::string& element) const {
        // Reads the values through their getters at the time of the call, so call this after the
        // load. An element missing from the table throws and fails the test.
        const std::map<std::string, uint32_t> numbers{
            {"IPFIXInterval", profile.GetIPFIXInterval()},
            {"AggInterval", profile.GetAggInterval()},
            {"ThrottleRate", profile.GetThrottleRate()},
            {"TemplateReportInterval", profile.GetTemplateReportInterval()},
            {"MaxSize", profile.GetMaxSize()},
            {"MaxDuration", profile.GetMaxDuration()},
            {"Port", profile.GetPort()},
        };
        return numbers.at(element);
    }

    LogCapture log;
    // The one instance of the process, not a fresh one: what a load sets is still there for the
    // next load in the same test.
    OnPremPYXProfile& profile = OnPremPYXProfile::GetInstance();
};

TEST_F(Profile, ExampleLoadsWithoutAWordAndEveryLoadStartsAfresh) {
    ReplaceFile(kProfilePath, ReadFile(SourcePath("packaging/PYX_ServiceProfile.example.xml")));
    ASSERT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
    // The packaged example must not need a single correction, or users would start from a file
    // that logs warnings.
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(profile.GetCollectorSettings(), (CollectorSettings{"collector.example.com", 4740, true}));
    EXPECT_EQ(profile.GetCollectionMode(), ALL_NETWORKS);
    ASSERT_EQ(profile.GetTrustedServerList().size(), 1U);
    EXPECT_EQ(profile.GetTrustedServerList().front().GetAddress(), "intranet.example.com");
    EXPECT_FALSE(PolicyOn(TND_TRUSTED).IsExcluded(FID_PROCESS_PATH));
    EXPECT_TRUE(PolicyOn(TND_UNTRUSTED).IsAnonymised(FID_LOGGED_IN_USER));
    EXPECT_FALSE(allowsDns(PolicyOn(TND_UNTRUSTED)));

    // Empty and unknown elements neither fail the load nor set a value. As the load succeeds,
    // everything from the example goes, even the collector, which a failed load would have kept.
    ASSERT_TRUE(Load("<Port/><CollectionMode></CollectionMode><Unknown>1</Unknown>"));
    ExpectDefaults();
    EXPECT_EQ(profile.GetCollectorSettings(), CollectorSettings());
    EXPECT_TRUE(profile.GetTrustedServerList().empty());
    EXPECT_TRUE(PolicyOn(TND_UNTRUSTED).IsDefault());
    EXPECT_TRUE(allowsDns(PolicyOn(TND_UNTRUSTED)));
}

TEST_F(Profile, ReadsKeywordsAndTrustedServers) {
    const std::pair<const char*, COLLECTION_MODE> modes[] = {
        {"Trusted", TRUSTED_NETWORK_ONLY}, {"UNTRUSTED", UNTRUSTED_NETWORK_ONLY}, {"all", ALL_NETWORKS}, {"off", OFF}};
    // Keywords are matched without regard to case.
    for (const auto& [text, mode] : modes) {
        ASSERT_TRUE(Load(Element("CollectionMode", text)));
        EXPECT_EQ(profile.GetCollectionMode(), mode);
    }
    // Flags are true for the word alone, in either case. A trailing blank or a 1 reads as false
    // and still lets the load succeed.
    ASSERT_TRUE(Load("<Broadcast>True</Broadcast><Multicast>true </Multicast><KnoxOnly>1</KnoxOnly>"));
    EXPECT_TRUE(profile.GetBroadcast());
    EXPECT_FALSE(profile.GetMulticast() || profile.GetKnoxOnly());

    const std::string hash(64, 'A');
    ASSERT_TRUE(Load(Element("TrustedServerList",
                             Element("TrustedServer", "<ServerAddress>a</ServerAddress><ServerPort>65535</ServerPort>" +
                                                          Element("CertificateHash", hash)) +
                                 Element("TrustedServer", "<ServerAddress>b</ServerAddress>"))));
    // The second server sets just its address, so its port and hash must equal those of a default
    // object.
    TrustedServerList servers(2);
    servers.front().SetAddress("a");
    servers.front().SetPort(65535);
    servers.front().SetCertificateHash(hash);
    servers.back().SetAddress("b");
    EXPECT_TRUE(profile.HasTrustedServerList());
    EXPECT_EQ(profile.GetTrustedServerList(), servers);
}

TEST_F(Profile, CorrectsNumbersAndSaysSo) {
    // Numbers that can be read but are out of range go to the nearest limit, those that cannot be
    // read go to a fallback, and neither fails the load. The fallback need not be the value of an
    // absent element: IPFIXInterval falls back to 60 but reads 999 when never set.
    const struct {
        // The values sit on both sides of a limit and of the integer width. 65536 does not fit 16
        // bits, so MaxSize becomes 50 as for an unreadable number, whereas 999 is cut to 300.
        const char *element, *text;
        // In the getter's unit, not the file's. AggInterval is multiplied by 1000 and ThrottleRate
        // by 128, so 12 gives 1536. A rate of 33554432 would give 2^32 and wrap to 0 in 32 bits,
        // and it must still end at the maximum of 262144.
        uint32_t stored;
        // Null means that the value must be taken without any log line, as with a 0 for
        // IPFIXInterval, AggInterval and ThrottleRate.
        const char* message = nullptr;
    } cases[] = {
        {"IPFIXInterval", "0", 0},
        {"IPFIXInterval", "59", 60, "timer value to the minimum i.e 60 seconds."},
        {"IPFIXInterval", "360", 360},
        {"IPFIXInterval", "361", 360, "timer value to the maximum i.e 360 seconds."},
        {"IPFIXInterval", "-1", 60, "invalid IPFIX timer value. Setting it to Default ie 60 seconds."},
        {"IPFIXInterval", " 90", 60, "invalid IPFIX timer value"},
        {"AggInterval", "0", 0},
        {"AggInterval", "599", 599000},
        {"AggInterval", "600", 600000, "maximum i.e 600000 milliseconds."},
        {"AggInterval", "4294968", 600000, "maximum i.e 600000 milliseconds."},
        {"ThrottleRate", "0", 0},
        {"ThrottleRate", "11", 1536, "minimum i.e 12 Kbps."},
        {"ThrottleRate", "12", 1536},
        {"ThrottleRate", "2048", 262144},
        {"ThrottleRate", "33554432", 262144, "maximum i.e 2048 Kbps."},
        {"ThrottleRate", "4294967296", 64000, "invalid Throttle rate"},
        {"TemplateReportInterval", "0", 5, "minimum i.e 5 mins."},
        {"TemplateReportInterval", "1441", 1440, "maximum i.e 1440 mins."},
        {"TemplateReportInterval", "10m", 1440, "Invalid Template Report interval"},
        {"MaxSize", "0", 10, "minimum i.e 10 MB."},
        {"MaxSize", "999", 300, "maximum i.e 300 MB."},
        {"MaxSize", "65536", 50, "invalid Cache Size control"},
        {"MaxDuration", "0", 1, "minimum i.e 1 days."},
        {"MaxDuration", "999", 30, "maximum i.e 30 days."},
        {"MaxDuration", "65536", 999, "invalid Cache duration control"},
        {"Port", "0", 0},
        {"Port", "65535", 65535},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(Element(test.element, test.text));
        EXPECT_TRUE(Load(Element(test.element, test.text)));
        EXPECT_EQ(Number(test.element), test.stored);
        EXPECT_TRUE(test.message ? log.Has(test.message) : log.Text().empty());
    }
}

TEST_F(Profile, AgeLimitAloneLiftsTheSizeLimit) {
    // A valid MaxDuration without a MaxSize raises the size to 999. An unreadable duration does
    // not count, so the default of 50 stays, while an unreadable MaxSize does count as given and
    // yields 50. The order of the two elements makes no difference.
    const std::pair<const char*, uint16_t> cases[] = {
        {"<MaxDuration>10</MaxDuration>", 999},
        {"<MaxDuration>ten</MaxDuration>", 50},
        {"<MaxSize>40</MaxSize><MaxDuration>10</MaxDuration>", 40},
        {"<MaxSize>big</MaxSize><MaxDuration>10</MaxDuration>", 50},
        {"<MaxDuration>10</MaxDuration><MaxSize>40</MaxSize>", 40},
    };
    for (const auto& [elements, megabytes] : cases) {
        EXPECT_TRUE(Load(elements));
        EXPECT_EQ(profile.GetMaxSize(), megabytes) << elements;
    }
}

TEST_F(Profile, JoinsATextThatArrivesInPieces) {
    std::string fields = "1";
    // Grows the list by six characters a turn until it is long enough to reach the handler in
    // several pieces. If one piece replaced another, or an id were cut at a border, the count
    // below would be wrong.
    while (fields.size() < 20'000) {
        fields += ",12341";
    }
    // Comments and character references split a text too: 20, then 5, then &#53; must join to
    // 2055, and 1234 with &#48; to 12340.
    ASSERT_TRUE(
        Load("<CollectorIP>bücher.example</CollectorIP><Port>20<!-- -->5&#53;</Port><Pattern>AT&amp;T</Pattern>" +
             policy("trusted", excluding(fields + ",1234&#48;"))));
    EXPECT_EQ(profile.GetCollectorIP(), "bücher.example");
    EXPECT_EQ(profile.GetPort(), 2055U);
    EXPECT_EQ(profile.GetPattern(), "AT&T");
    EXPECT_TRUE(PolicyOn(TND_TRUSTED).IsExcluded(12340));
    // Repeated ids count once, which leaves 1, 12341 and 12340.
    EXPECT_EQ(PolicyOn(TND_TRUSTED).GetFieldCount(), 3U);
}

TEST_F(Profile, InvalidValueDropsTheRestButNeverChangesTheCollector) {
    // These faults end the load, unlike the numbers that are merely corrected: 65536 fails as a
    // Port but not as a MaxSize, and a negative AggInterval fails where a negative IPFIXInterval
    // becomes 60. A blank after the comma makes a network type invalid, and an empty entry does
    // the same in AnonFields.
    const std::pair<std::string, const char*> cases[] = {
        {kInvalidValue, nullptr},
        {"<CollectorIP><![CDATA[]]></CollectorIP>", "Collector IP Address/FQDN is invalid."},
        {"<Port>65536</Port>", "Validation: Port Number is invalid."},
        {"<Port>2055\n</Port>", "Collector Port Number is invalid."},
        {"<AggInterval>-5</AggInterval>", "invalid timeout value"},
        {"<ServerPort>65536</ServerPort>", "Trusted server port number is invalid."},
        {"<ServerPort>-1</ServerPort>", "Trusted server port number is invalid."},
        {"<TrustedServer><ServerAddress>a</ServerAddress><CertificateHash>ab</CertificateHash></TrustedServer>",
         "Trusted server cert hash validation failed."},
        {policy("vpn, trusted", ""), "Profile contains invalid network type"},
        {policy("vpn", "") + policy("trusted,VPN", ""), "Multiple collection policies for the same network type"},
        {policy("vpn", "<Type>exclude</Type><Type>exclude</Type>"), "Multiple types for same network type"},
        {policy("vpn", "<Type>omit</Type>"), nullptr},
        {policy("vpn", excluding("1,-2")), "Profile contains invalid field"},
        {policy("vpn", "<AnonFields>1,</AnonFields>"), "Profile contains invalid field"},
    };
    for (const auto& [invalid, message] : cases) {
        SCOPED_TRACE(invalid);
        // A good load before each case, so that the collector to be kept is known and nothing is
        // left over from the previous fault.
        ASSERT_TRUE(Load(kCollector + "<ThrottleRate>100</ThrottleRate>"));
        // The fault sits between two settings. MaxSize before it takes effect; ThrottleRate after
        // it is not read and shows the default of 64000, not the 12800 of the load before. The
        // other collector comes before the fault and must be discarded all the same.
        EXPECT_FALSE(Load("<MaxSize>20</MaxSize><CollectorIP>other.example</CollectorIP>" + invalid +
                          "<Secure>true</Secure><ThrottleRate>100</ThrottleRate>"));
        EXPECT_TRUE(message ? log.Has(message) : log.Text().empty());
        EXPECT_EQ(profile.GetMaxSize(), 20);
        EXPECT_EQ(profile.GetThrottleRate(), 64000U);
        EXPECT_EQ(profile.GetCollectorSettings(), kCollectorSettings);
        EXPECT_TRUE(profile.GetTrustedServerList().empty());
    }
}

TEST_F(Profile, DeletedFileKeepsTheCollectorAndThePolicies) {
    ASSERT_TRUE(Load(kCollector + policy("trusted", excluding("1")) +
                     "<CollectionMode>all</CollectionMode><Multicast>true</Multicast><Pattern>p</Pattern>"
                     "<MaxDuration>3</MaxDuration><TrustedServerList/>"));
    std::filesystem::remove(kProfilePath);
    // Returns the settings to their defaults but keeps the collector and the policies, and the
    // profile still counts as valid. That keeps the lookup below from trying to load the file that
    // is gone.
    profile.ResetToDefaults();

    ExpectDefaults();
    EXPECT_TRUE(ProfileValid);
    EXPECT_EQ(profile.GetCollectorSettings(), kCollectorSettings);
    EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), "xccc");
}

TEST_F(Profile, LookupGivesTheDefaultPolicyUntilAValidFileIsThere) {
    const std::string valid = "<CollectionMode>all</CollectionMode>" + policy("trusted", excluding("1") + kIgnoreDns);
    // No file exists yet, so the lookup tries to load one, logs the failure and hands out the
    // default policy.
    EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), "default");
    EXPECT_TRUE(log.Has("GetCurrentDataCollectionPolicy - Failed to load the profile"));

    // One file is well-formed with an invalid value, the other breaks off as XML. The second sets
    // the mode to off before the break, and that must not take effect either.
    for (const std::string& broken : {valid + kInvalidValue, std::string("<CollectionMode>off</CollectionMode><a>")}) {
        WriteProfile(valid);
        // No explicit load comes before this: the lookup finds no valid profile and loads the new
        // file itself. The result is a copy, whose filter must go on working after the failed load
        // below.
        const CDataCollectionPolicy before = PolicyOn(TND_TRUSTED);
        EXPECT_EQ(treatment(before), "xccc");

        EXPECT_FALSE(Load(broken));
        EXPECT_EQ(profile.GetCollectionMode(), ALL_NETWORKS);
        EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), "default");
        EXPECT_TRUE(allowsDns(PolicyOn(TND_TRUSTED)));
        EXPECT_FALSE(allowsDns(before));
    }
    EXPECT_TRUE(log.Has("An error occurred while parsing the onprem profile"));
}

TEST_F(Profile, PolicyElementsTakeEffectInTheirOrder) {
    // Besides listing id 3 it changes the mode for what follows: a Fields element after AnonFields
    // is anonymised, not excluded.
    const std::string anonymise = "<AnonFields>3</AnonFields>";
    // Elements act as they are read, so the same ones in another order give another policy. Fields
    // 1 before Type include is excluded, "xccc"; an AnonFields after that Type turns it into
    // "cxax", with 1 collected, 3 anonymised and the rest excluded. The mode even carries over
    // into the next Policy, as "accc" shows, until a Type sets it anew. Fields that come before
    // NetworkType are lost.
    const std::pair<std::string, const char*> cases[] = {
        {policy("Untrusted,,trusted", excluding("1,,2")), "xxcc"},
        {policy("trusted", "<Type>Include</Type><Fields>1,3</Fields>" + anonymise), "cxax"},
        {policy("trusted", "<Type>exclude</Type>" + anonymise + "<Fields>1</Fields>"), "acac"},
        {policy("trusted", "<Fields>1</Fields><Type>include</Type>"), "xccc"},
        {policy("trusted", "<Fields>1</Fields><Type>include</Type>" + anonymise), "cxax"},
        {policy("vpn", anonymise) + policy("trusted", "<Fields>1</Fields>"), "accc"},
        {policy("vpn", "<Type>include</Type><Fields>2</Fields>") + policy("trusted", excluding("1")), "xccc"},
        {policy("trusted", "<Type>include</Type><Fields/>"), "default"},
        {Element("Policy", excluding("1") + "<NetworkType>trusted</NetworkType>"), "default"},
    };
    for (const auto& [policies, expected] : cases) {
        EXPECT_TRUE(Load(policies));
        EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), expected) << policies;
    }
}

TEST_F(Profile, EachNetworkTypeHasItsOwnFieldsAndFilter) {
    // Three policies that must not mix. The first is found by lookups with knox set, although the
    // element's text is false, and does not clash with the second one for trusted. The filter of
    // the third comes before its network type and so has no effect.
    ASSERT_TRUE(Load(Element("Policy", "<Knox>false</Knox><NetworkType>trusted</NetworkType>" + excluding("4")) +
                     policy("vpn,trusted", excluding("1") + kIgnoreDns) +
                     Element("Policy", kIgnoreDns + "<NetworkType>untrusted</NetworkType>" + excluding("2"))));
    // An unknown network and the combination of knox with untrusted have no policy of their own,
    // so they get the default, which lets DNS through.
    const struct {
        TNDState network;
        bool knox;
        const char* treatment;
        bool allowsDns;
    } cases[] = {
        {TND_VPN, false, "xccc", false},      {TND_TRUSTED, false, "xccc", false},
        {TND_UNTRUSTED, false, "cxcc", true}, {TND_UNKNOWN, false, "default", true},
        {TND_TRUSTED, true, "cccx", true},    {TND_UNTRUSTED, true, "default", true},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(treatment(PolicyOn(test.network, test.knox)), test.treatment);
        EXPECT_EQ(allowsDns(PolicyOn(test.network, test.knox)), test.allowsDns) << test.treatment;
    }
}

TEST_F(Profile, ConnectedTunnelPrefersTheVpnPolicyIfThereIsOne) {
    const std::string trusted = policy("trusted", excluding("1"));
    ASSERT_TRUE(Load(trusted + policy("vpn", excluding("2"))));
    EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), "xccc");

    VpnPublisher vpn;
    // Published before the start and then waited for, since the state arrives on its own time and
    // the lookup would otherwise still see no tunnel.
    vpn.SetTunnel(STATE_CONNECTED);
    ASSERT_EQ(CPYXTND::GetInstance().Start(), LV_SUCCESS);
    ASSERT_TRUE(WaitUntil([] { return CPYXTND::GetInstance().GetTunnelState() == STATE_CONNECTED; }));
    EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), "cxcc");

    // This vpn policy has a filter but no fields. That is not enough to be preferred, so the
    // trusted policy applies although the tunnel is still connected.
    ASSERT_TRUE(Load(trusted + policy("vpn", kIgnoreDns)));
    EXPECT_EQ(treatment(PolicyOn(TND_TRUSTED)), "xccc");
    CPYXTND::GetInstance().Stop();
}

TEST_F(Profile, ReadersNeverTakeAnInvalidFileForValid) {
    const std::string valid = kCollector + policy("trusted", excluding("1"));
    // Its collector and its policy are well-formed and come before the fault, so a loader that
    // published values while reading would expose them to the readers.
    const std::string invalid =
        "<CollectorIP>other.example</CollectorIP>" + policy("trusted", excluding("2")) + kInvalidValue;
    ASSERT_TRUE(Load(valid));
    PolicyOn(TND_TRUSTED);

    std::atomic<int> wrong = 0;
    const auto read = [&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            // Field 2 is excluded by the invalid file alone, so each true adds one. The lookup may
            // itself load the file when the profile is not valid, which makes the readers compete
            // with the loads below.
            wrong += profile.GetCurrentDataCollectionPolicy().IsExcluded(2);
            wrong += profile.GetCollectorSettings() != kCollectorSettings;
        }
    };
    // Declared after the counter and the lambda, so both threads are stopped and joined before
    // what they refer to is destroyed.
    const std::jthread readers[] = {std::jthread(read), std::jthread(read)};
    for (int round = 0; round < 100; ++round) {
        // The swap between files gives the readers two chances a round: during the failing load,
        // and between it and the next good one.
        WriteProfile(invalid);
        EXPECT_EQ(CPYXProfile::LoadProfile(), LV_FAILURE);
        WriteProfile(valid);
        EXPECT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
