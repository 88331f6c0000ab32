/*
 * Pins down the binary form of an interface record and what a policy does to it, then runs the
 * interface inventory against links and addresses that shell commands set up. The inventory is a
 * singleton: starting it scans the interfaces, gives new ones a number from a counter kept in a
 * file, and pushes their records to the fixture's queue, while lookups turn an address into such a
 * number. Network or trust changes cause further scans on another thread, so tests wait for a
 * result there instead of reading it at once.
 */
#include <future>

#include <gmock/gmock.h>

#include "Common/DataCollectionPolicy.h"
#include "Common/NetworkInterfaceManager.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/VpnPublisher.h"
#include "support/Wait.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

InterfaceInfo wifi() {
    InterfaceInfo record;
    // Two different bytes, so that the byte order shows in the binary form: 0x0102 is written as
    // 02 01 00 00.
    record.uid = 0x0102;
    record.index = 3;
    record.type = INTERFACE_TYPE_WIFI;
    record.name = "wl0";
    record.mac = "m";
    record.details = {"SSID=a", "State=b"};
    return record;
}

// ToString leaves out the MAC, so it is appended to let a difference there fail the comparison
// too.
std::string describe(const InterfaceInfo& record) {
    return record.ToString() + record.mac;
}

// The buffer has exactly the size the record announces, so a wrong announcement fails here,
// whether too small or too large.
Bytes serialized(const InterfaceInfo& record) {
    Bytes bytes(record.GetSerializedSize());
    uint32_t size = 0;
    EXPECT_EQ(record.Serialize(bytes, size), LV_SUCCESS);
    EXPECT_EQ(size, bytes.size());
    return bytes;
}

std::string anonymised(std::string text) {
    CDataCollectionPolicy::AnonymiseValue(text);
    return text;
}

TEST(InterfaceRecord, HasAnExactBinaryForm) {
    LogCapture log;
    Bytes bytes = serialized(wifi());
    // After the first five bytes comes a little-endian length of 0x26 = 38, which counts what
    // follows it: 47 bytes in total less the 9 up to there. The texts carry a two-byte length and
    // no terminator, as in 0300 for wl0.
    EXPECT_EQ(bytes, FromHex("50595849 01 26000000 02010000 03000000 02 0300776c30 0200 0600535349443d61"
                             "070053746174653d62 01006d 454d"));
    uint32_t needed = 0;
    // A buffer that is one byte short still yields the size needed, so a caller can allocate and
    // try again; an empty buffer is an invalid argument instead.
    EXPECT_EQ(wifi().Serialize(std::span(bytes).subspan(1), needed), LV_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, bytes.size());
    EXPECT_EQ(wifi().Serialize({}, needed), LV_INVALID_ARGUMENT);

    // Seventeen zero bytes now follow the record, and reading must stop at the length the record
    // states.
    bytes.resize(64);
    InterfaceInfo read;
    EXPECT_EQ(read.Deserialize(bytes), LV_SUCCESS);
    EXPECT_EQ(describe(read),
              "Interface UID: 258 Interface Index: 3 Interface Type: 2 Interface Order ID: 0 Interface Name: wl0 "
              "Interface Detail List: SSID=a State=b m");

    InterfaceInfo longName = wifi();
    // The round trip cuts the name to 1023 characters. The MAC behind it must still come out
    // right, so the cut may not shift the position of the fields that follow.
    longName.name.assign(2000, 'n');
    EXPECT_EQ(read.Deserialize(serialized(longName)), LV_SUCCESS);
    EXPECT_EQ(read.name + read.mac, std::string(1023, 'n') + "m");
    EXPECT_EQ(InterfaceInfo().Deserialize(serialized({})), LV_SUCCESS);
}

TEST(InterfaceRecord, RefusesBytesThatEndEarlyOrLie) {
    LogCapture log;
    const Bytes good = serialized(wifi());
    EXPECT_EQ(InterfaceInfo().Deserialize({}), LV_EMPTY);
    // Tries each proper prefix of a good record but the empty one, which has a status of its own.
    for (size_t size = 1; size < good.size(); ++size) {
        EXPECT_EQ(InterfaceInfo().Deserialize(Bytes(good.begin(), good.begin() + size)), LV_UNEXPECTED) << size;
    }
    // The lengths of the record, the name, a detail and the MAC, the number of details, and the end marker.
    for (const size_t offset : {8, 19, 26, 43, 24, 46}) {
        Bytes bad = good;
        // Apart from the end marker, the byte hit is the most significant one of its field: at
        // offset 19 the name length of 3 becomes 0xFF03 = 65283, far beyond the record.
        bad[offset] = 0xFF;
        EXPECT_EQ(InterfaceInfo().Deserialize(bad), LV_UNEXPECTED) << offset;
    }
    // The five damaged lengths and counts must be refused before the end marker is looked at,
    // which leaves one message for the damaged marker itself.
    EXPECT_EQ(log.Count("No end marker found"), 1U);
}

TEST(InterfaceRecord, ObeysThePolicy) {
    // Takes the record by value, so that applying the policy leaves the caller's record alone.
    const auto under = [](FIELD_ACTION action, InterfaceInfo record) {
        CDataCollectionPolicy policy;
        policy.Assign(
            {{12355, action}, {12356, action}, {12357, action}, {12358, action}, {12360, action}, {123591, action}},
            POLICY_EXCLUDE_LISTED);
        record.ApplyDataCollectionPolicy(policy);
        return record;
    };
    InterfaceInfo expected = wifi();
    expected.name = anonymised("wl0");
    expected.mac = anonymised("m");
    // Just the value behind "SSID=" is replaced; the key, the State detail and the numbers stay
    // readable.
    expected.details[0] = "SSID=" + anonymised("a");
    EXPECT_EQ(describe(under(FIELD_ANONYMISE, wifi())), describe(expected));
    EXPECT_EQ(under(FIELD_ANONYMISE, {}).mac, "");

    // Exclusion blanks a field by its kind: numbers become 0, texts become "-", and the SSID
    // detail is dropped from the list. The UID stays in either case.
    expected.index = expected.type = 0;
    expected.name = expected.mac = "-";
    expected.details = {"State=b"};
    EXPECT_EQ(describe(under(FIELD_EXCLUDE, wifi())), describe(expected));
}

const std::string kCounterPath = kDataDirectory + "/PersistedData.dat";

class Inventory : public testing::Test {
protected:
    Inventory() {
        AddTestHost();
        WriteProfile("");
    }

    void TearDown() override {
        // The singleton outlives the fixture, so it has to stop before m_queue, which it pushes
        // to, is destroyed.
        m_inventory.Stop();
        CPYXTND::GetInstance().Stop();
    }

    // A restart forces a full scan that is done when Start returns, so lookups may follow without
    // waiting.
    void scan() {
        m_inventory.Stop();
        EXPECT_EQ(m_inventory.Start(m_queue), LV_SUCCESS);
    }

    uint32_t uidOf(const std::string& address) {
        // Starts at 99, a value that is neither "unknown" nor a number expected here, so a lookup
        // that leaves it untouched is noticed. A result of 0 has to go with LV_NOT_FOUND.
        uint32_t uid = 99;
        const LV_STATUSCODE status = m_inventory.GetInterfaceUID(address, address.find(':') == std::string::npos, uid);
        EXPECT_EQ(status, uid != 0 ? LV_SUCCESS : LV_NOT_FOUND);
        return uid;
    }

    // What the queue has received, as "UID name type details".
    std::vector<std::string> announced(size_t atLeast = 0) {
        // With the default of 0 this does not wait, which suits records pushed during scan();
        // after a change seen by the monitor thread, pass the number expected.
        EXPECT_TRUE(WaitUntil([&] { return m_queue.Size() >= atLeast; }));
        std::vector<std::string> lines;
        for (std::shared_ptr<InterfaceInfo> record; m_queue.Pop(record) == LV_SUCCESS;) {
            lines.push_back(std::to_string(record->uid) + " " + record->name + " " + std::to_string(record->type));
            for (const std::string& detail : record->details) {
                lines.back() += " " + detail;
            }
        }
        return lines;
    }

    LogCapture m_log;
    InterfaceQueue m_queue{100};
    CNetworkInterfaceManager& m_inventory = CNetworkInterfaceManager::GetInstance();
};

TEST_F(Inventory, NumbersEachInterfaceOnceAndAnswersForItsAddresses) {
    // wl0 is one end of a veth pair. A tmpfs over its sysfs directory makes room for a phy80211
    // entry, which is what turns it into type 2. Its peer has nothing but a link-local address and
    // gets no number.
    Shell(
        "ip link set eth0 address 02:00:5e:0a:0b:0c; ip address add 198.51.100.0/31 dev eth0 label eth0:1;"
        "ip tuntap add tun0 mode tun; ip address add 10.8.0.2 peer 10.8.0.1 dev tun0;"
        "ip link add bare type veth peer name wl0; ip address add fe80::5/64 dev bare nodad;"
        "ip address add 172.16.0.1/12 dev wl0; mount -t tmpfs tmpfs /sys/class/net/wl0/;"
        "mkdir /sys/class/net/wl0/phy80211");
    scan();
    EXPECT_EQ(m_inventory.Start(m_queue), LV_ALREADY_RUNNING);
    EXPECT_THAT(announced(), ElementsAre("1 eth0 1 State=Unknown", "2 tun0 8 State=Unknown", "3 wl0 2 State=Unknown"));
    const std::vector<InterfaceInfo> list = m_inventory.GetInterfaceList();
    ASSERT_EQ(list.size(), 5U);
    EXPECT_EQ(list[0].mac, "02:00:5e:0a:0b:0c");
    EXPECT_EQ(list[0].index, std::stoul(ReadFile("/sys/class/net/eth0/ifindex")));

    // An address mapped into IPv6 finds the holder of its IPv4 form. The far end of the tunnel,
    // loopback and link-local addresses belong to no numbered interface, hence 0.
    const std::pair<std::string, uint32_t> holders[] = {
        {kLocalIPv4, 1}, {kLocalIPv6, 1},  {"198.51.100.0", 1}, {"10.8.0.2", 2},        {"::ffff:10.8.0.2", 2},
        {"10.8.0.1", 0}, {"127.0.0.1", 0}, {"fe80::5", 0},      {"::ffff:10.8.0.1", 0},
    };
    for (const auto& [address, uid] : holders) {
        EXPECT_EQ(uidOf(address), uid) << address;
    }
    EXPECT_TRUE(m_inventory.IsLocalIPv4Address(kLocalIPv4));
    EXPECT_FALSE(m_inventory.IsLocalIPv4Address(kTestHostIPv4));
    for (const char* address : {"192.0.2.255", "172.31.255.255", "255.255.255.255"}) {
        EXPECT_TRUE(m_inventory.IsBroadcastAddress(address)) << address;
    }
    for (const char* address : {"172.16.0.255", "10.8.0.2", "198.51.100.0", "198.51.100.1"}) {
        EXPECT_FALSE(m_inventory.IsBroadcastAddress(address)) << address;
    }

    EXPECT_EQ(uidOf("::ffff:10.8.0.2"), 2U);
    scan();
    EXPECT_THAT(announced(), IsEmpty());
    EXPECT_THAT(m_inventory.GetInterfaceList().at(3).ipv6List, ElementsAre("::ffff:10.8.0.2"));
    std::string ssid;
    EXPECT_EQ(CNetworkInterfaceManager::GetCurrentSSID(ssid), LV_FAILURE);
}

TEST_F(Inventory, ForgetsAnInterfaceAtTheSixthScanWithoutIt) {
    scan();
    Shell("ip address flush dev eth0");
    // The number outlives five scans although the list is already empty, so an interface that
    // returns soon keeps it.
    for (int missed = 1; missed <= 5; ++missed) {
        scan();
        EXPECT_EQ(uidOf(kLocalIPv4), 1U) << missed;
        EXPECT_THAT(m_inventory.GetInterfaceList(), IsEmpty());
    }
    scan();
    EXPECT_EQ(uidOf(kLocalIPv4), 0U);
}

TEST_F(Inventory, NumbersGoOnAfterARestartAndTheFileChangesOnlyWithThem) {
    // The file holds the last number used, low byte first: 0x01FF, so the next one is 0x200.
    WriteFile(kCounterPath, "\xff\x01");
    // Runs in a child process, which leaves this process's singleton as it was but does write the
    // shared file. The parent therefore continues with 0x201.
    EXPECT_EXIT(_exit(m_inventory.Start(m_queue) == LV_SUCCESS && uidOf(kLocalIPv4) == 0x200 ? 0 : 1),
                testing::ExitedWithCode(0), "");
    scan();
    EXPECT_EQ(uidOf(kLocalIPv4), 0x201U);
    EXPECT_EQ(ReadFile(kCounterPath), "\x01\x02");

    // Saves that fail must not make two interfaces share a number.
    Shell("mount -o remount,ro /opt/kavex");
    m_log.Clear();
    // Nothing new is found, so nothing is saved, and the read-only mount goes unnoticed.
    scan();
    EXPECT_EQ(m_log.Text(), "");
    for (const uint32_t uid : {0x202, 0x203}) {
        // The number modulo 100 gives a new last octet, 14 for 0x202 and 15 for 0x203, and a new
        // MAC makes eth0 a new interface.
        Shell("ip link set eth0 address 02:00:00:00:00:" + std::to_string(uid % 100));
        scan();
        EXPECT_EQ(uidOf(kLocalIPv4), uid);
    }
    Shell("mount -o remount,rw /opt/kavex");
    // This scan gives out no number, yet it has to make up for the saves that failed.
    scan();
    EXPECT_EQ(ReadFile(kCounterPath), "\x03\x02");
}

TEST_F(Inventory, TrustIsPartOfTheIdentityAndThePolicyAppliesToCopiesOnly) {
    WriteProfile(Element(
        "DataCollectionPolicy",
        Element("Policy", Element("NetworkType", "vpn") + Element("Type", "exclude") + Element("Fields", "12358"))));
    Shell("ip tuntap add tun0 mode tun; ip address add 10.8.0.2/24 dev tun0");
    VpnPublisher publisher;
    ASSERT_EQ(CPYXTND::GetInstance().Start(), LV_SUCCESS);
    scan();
    EXPECT_THAT(announced(), ElementsAre("1 eth0 1 State=Untrusted", "2 tun0 8 State=Trusted"));

    publisher.SetTrusted(true);
    // The same interface under another trust state gets a new number and is announced again.
    EXPECT_THAT(announced(1), ElementsAre("3 eth0 1 State=Trusted"));
    EXPECT_EQ(uidOf(kLocalIPv4), 3U);

    publisher.SetTunnel(STATE_CONNECTED);
    ASSERT_TRUE(WaitUntil([] { return CPYXTND::GetInstance().GetTunnelState() == STATE_CONNECTED; }));
    Shell("ip link set eth0 down");
    // Number 1, given to eth0 while it was untrusted, comes back instead of a new number being
    // used.
    EXPECT_TRUE(WaitUntil([&] { return uidOf(kLocalIPv4) == 1; }));
    EXPECT_EQ(m_inventory.GetInterfaceList().at(0).name, "-");
    // A tunnel that nobody has opened has no carrier, so it takes another change to start the scan.
    Shell("ip tuntap add tun1 mode tun; ip address add 10.9.0.2/24 dev tun1; ip address add 10.0.0.1/32 dev lo");
    EXPECT_THAT(announced(1), ElementsAre("4 - 8 State=Trusted"));

    publisher.SetTunnel(STATE_DISCONNECTED);
    EXPECT_TRUE(WaitUntil([&] { return uidOf(kLocalIPv4) == 3; }));
    // With the tunnel gone the name shows again, so the vpn policy had not touched the stored
    // record.
    EXPECT_EQ(m_inventory.GetInterfaceList().at(0).name, "tun0");
}

// Keeps a queue's mutex taken, since the queue converts what is pushed while it holds that.
struct Plug {
    // Reports that the push is under way, then blocks it until the test sets pulled. A future can
    // be taken from a promise once, so a Plug serves for a single push.
    operator std::shared_ptr<InterfaceInfo>() {
        inPlace.set_value();
        pulled.get_future().wait();
        return std::make_shared<InterfaceInfo>();
    }

    std::promise<void> inPlace;
    std::promise<void> pulled;
};

TEST_F(Inventory, AScanThatIsHeldUpBlocksNoLookupAndLosesNoRequest) {
    scan();
    Plug plug;
    const std::future<void> inPlace = plug.inPlace.get_future();
    // Declared after plug, so the thread is joined before the promises it uses are destroyed.
    const std::jthread plugging([&] { m_queue.Push(plug); });
    inPlace.wait();

    Shell("ip link set eth0 address 02:00:00:00:00:01");
    m_inventory.OnNetworkTypeChange();
    // The scan has stored number 2 but is stuck pushing its record, and the lookup must answer all
    // the same.
    EXPECT_TRUE(WaitUntil([&] { return uidOf(kLocalIPv4) == 2; }));
    Shell("ip link set eth0 address 02:00:00:00:00:02");
    // Arrives while the first scan is still stuck. If the request were dropped, number 3 would
    // never appear.
    m_inventory.OnNetworkTypeChange();
    plug.pulled.set_value();
    EXPECT_TRUE(WaitUntil([&] { return uidOf(kLocalIPv4) == 3; }));
}

TEST_F(Inventory, StartsAndStopsOnSeveralThreadsWhileTheMonitorSignals) {
    {
        // Declared before the other thread and so destroyed after it: the signals go on until both
        // cycles have ended.
        const std::jthread signalling([](const std::stop_token& stop) {
            for (int round = 0; !stop.stop_requested(); ++round) {
                CPYXTND::GetInstance().OnTrustedStateChange(round % 2 == 0 ? TND_TRUSTED : TND_UNTRUSTED);
                std::this_thread::sleep_for(100us);
            }
        });
        const auto cycle = [&] {
            for (int round = 0; round < 50; ++round) {
                // The result is ignored, since the other thread may have started the inventory
                // already. It may also stop it before the lookup, which must still find the
                // address.
                m_inventory.Start(m_queue);
                EXPECT_NE(uidOf("::ffff:192.0.2.1"), 0U);
                m_inventory.Stop();
            }
        };
        const std::jthread other(cycle);
        cycle();
    }
    // Empties the queue first, so that whatever turns up below was pushed by an inventory that is
    // stopped.
    announced();
    Shell("ip link set eth0 address 02:00:00:00:00:01");
    m_inventory.OnNetworkTypeChange();
    EXPECT_FALSE(WaitUntil([&] { return !m_queue.IsEmpty(); }, 100ms));
}

} // namespace
