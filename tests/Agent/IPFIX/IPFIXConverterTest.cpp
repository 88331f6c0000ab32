/*
 * Checks the IPFIX messages that the converter builds, both byte by byte and as decoded records.
 * The fixture's helpers call the converter, which writes into one shared buffer, and copy each
 * message out before the next call overwrites it. Flow records go through a queue into the
 * converter, which sends what fits and keeps the rest waiting for later messages. Sequence
 * numbers, waiting records and the family whose turn it is therefore carry over from call to call
 * within a test. Data messages decode only together with the templates, so these go first.
 */
#include <gmock/gmock.h>

#include "Agent/IPFIX/IPFIXConverter.h"
#include "Agent/PYXFlowObject.h"
#include "Common/InterfaceInfo.h"
#include "Common/PYXProfile.h"
#include "Common/PYXTND.h"
#include "Platform/Runtime/BuildSettings.h"
#include "Platform/Runtime/DeviceInfo.h"
#include "Platform/Runtime/Utils.h"
#include "support/Collector.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/Network.h"
#include "support/Process.h"
#include "support/TestClock.h"

using namespace testing;
using namespace std::string_literals;
using LVRuntime::Utils::EncodeToHex;

namespace {

using Fields = std::map<std::string, std::string>;
using Lists = std::map<std::string, std::vector<std::string>>;
using Pids = std::vector<uint32_t>;

constexpr size_t kBufferSize = 6400;
// A flow message grows beyond this only when its first record alone is too large; kBufferSize is
// the hard limit.
constexpr size_t kSoftLimit = 1200;
constexpr bool kIPv4 = false;
constexpr bool kIPv6 = true;

std::string udid() {
    std::string text;
    EXPECT_EQ(CDeviceInfo::GetUDID(text), LV_SUCCESS);
    return text;
}

// A record that takes `size` bytes in a message: at least 500, or else as few as possible.
std::shared_ptr<PYXFlowObject> makeFlow(uint32_t pid, bool ipv6, size_t size = 0) {
    auto flow = std::make_shared<PYXFlowObject>();
    flow->pid = pid;
    flow->isIPv6 = ipv6;
    flow->sourceAddress = flow->destinationAddress = ipv6 ? "::1" : "192.0.2.1";
    // The size of a record whose strings and lists are all empty. IPv6 adds 24 bytes, as two
    // addresses grow from 4 to 16 bytes each.
    const size_t emptySize = ipv6 ? 227 : 203;
    // An empty string already has one length byte, and from 255 bytes on it needs three, hence the
    // 2. For IPv4 and 590 this gives 385 characters: 203 + 2 + 385 = 590. A smaller size could
    // leave fewer than 255 characters and make the sum wrong.
    flow->processArgs.resize(size == 0 ? 0 : size - emptySize - 2, 'a');
    return flow;
}

// No two fields are alike, and every byte of a number matters.
std::shared_ptr<PYXFlowObject> makeFullFlow() {
    // The pids exceed a signed 32-bit number and one byte count has its top bit set, so a signed
    // conversion on the way would show.
    auto flow = std::make_shared<PYXFlowObject>("owner", 4000000001, false, "192.0.2.1", 40001, "198.51.100.2", 443, 17,
                                                1700000001, 1700000002, 1700000001003, 1700000002004,
                                                0xF102030405060708, 0x0102030405060709);
    flow->direction = DIRECTION_OUTBOUND;
    flow->interfaceId = 70000;
    flow->loggedInUser = "zoë";
    flow->loggedInUserType = 0x8001;
    flow->processUserType = 0x2004;
    // The suffix s keeps the zero byte, at which a plain literal would end. The last byte is not
    // valid UTF-8.
    flow->processName = "line\n\t(1) break : \0\xff"s;
    // Ends in a zero byte, so code that treats the hash as a C string would lose its end.
    flow->processHash = std::string(31, '\x01') + '\0';
    // 254 is the longest text with a one-byte length, and the 255 of the next line is the shortest
    // that needs the three-byte form.
    flow->processPath = std::string(254, 'p');
    flow->processArgs = std::string(255, 'a');
    flow->parentPid = 4000000002;
    flow->parentUser = "root";
    flow->parentUserType = 4;
    flow->parentName = "init";
    flow->parentHash = std::string(32, '\xfe');
    flow->parentPath = "/sbin/init";
    flow->dnsSuffix = "corp.example";
    flow->destinationHost = "www.example.com";
    flow->moduleNames = {"a.jar", std::string(300, 'm')};
    flow->moduleHashes = {std::string(32, '\x0a'), std::string(32, '\x0b')};
    // Kind, number and user of each session. The number is reported as four hex digits, so 31
    // appears as 001f.
    flow->sessions = {{2, 31, "bob"}, {1, 2, "eve"}};
    return flow;
}

InterfaceInfo makeInterface() {
    InterfaceInfo info;
    // The largest 16-bit number, while the index below needs more than 16 bits.
    info.uid = 65535;
    info.index = 70000;
    info.type = 2;
    info.name = "wlan0";
    info.details = {"SSID=Café", "State=Trusted"};
    info.mac = "02:00:00:00:00:01";
    return info;
}

// The tests name records by their pid. Each pointer is dereferenced, so the list must not hold a
// null.
Pids pidsOf(const FlowList& flows) {
    Pids pids;
    for (const auto& flow : flows) {
        pids.push_back(flow->pid);
    }
    return pids;
}

class IPFIXConverter : public Test {
protected:
    // These helpers share m_buffer and m_written, so a message has to be copied by cut before the
    // next one is built.
    Bytes templates() { return cut(m_converter.GetTemplatesStream(m_buffer, m_written)); }
    Bytes identity() { return cut(m_converter.GetEndpointIdentityStream(m_buffer, m_written)); }
    Bytes interface() { return cut(m_converter.GetInterfaceInfoStream(m_buffer, m_written, makeInterface())); }

    // Queues the records and builds a single message. What does not go into it stays in the
    // converter or in m_batch and is first in line for the next call.
    Bytes flows(const FlowList& more = {}) {
        for (const auto& flow : more) {
            EXPECT_EQ(m_batch.Push(flow), LV_SUCCESS);
        }
        // The 5 limits how many records of one family the converter holds at a time; further ones
        // stay in the queue.
        return cut(m_converter.GetAggregatedFlowObjectStream(m_buffer, kSoftLimit, m_batch, 5, m_written));
    }

    std::vector<IpfixRecord> decode(const Bytes& message) {
        // Building the templates overwrites the buffer and uses up a sequence number, but the
        // message is a copy and stays intact.
        return IpfixDecoder().Decode(std::array{templates(), message});
    }

    // What the next flow message holds, which the converter must report alike.
    Pids nextPids(const FlowList& more = {}) {
        Pids pids;
        // A message of 16 bytes is a bare header and holds no records.
        if (const Bytes message = flows(more); message.size() > 16) {
            for (const IpfixRecord& record : decode(message)) {
                pids.push_back(record.Number("pid"));
            }
        }
        // Decoding has built a template message in between, so this also shows that only flow
        // messages change the converter's list.
        EXPECT_EQ(pidsOf(m_converter.GetLastMessageRecords()), pids);
        return pids;
    }

    Bytes cut(LV_STATUSCODE status) {
        EXPECT_EQ(status, LV_SUCCESS);
        return {m_buffer.begin(), m_buffer.begin() + m_written};
    }

    LogCapture m_log;
    TestClock m_clock;
    // Built from m_clock, which therefore has to stay declared above it.
    CIPFIXConverter m_converter{m_clock};
    FlowQueue m_batch{100};
    // The filler makes a byte that the converter skips stand out, where a zero could pass for a
    // value.
    Bytes m_buffer = Bytes(kBufferSize, 0xEE);
    size_t m_written = 0;
};

} // namespace

TEST_F(IPFIXConverter, AnnouncesTheFourTemplates) {
    const Bytes message = templates();
    // The message header takes 16 bytes and one set header 4. A standard field takes 4, an
    // enterprise field 8 and each template 4 more for its own header: 64 for 269, 252 each for 272
    // and 273, and 60 for 266, which makes 648.
    EXPECT_EQ(message.size(), 648);
    WriteFile(ScratchPath("message"), AsText(message));

    // Each template as its id and its fields' id:length, with "e" for the enterprise number.
    const std::string dump =
        Shell("ipfixDump --templates --in " + ScratchPath("message") +
              R"( | awk '$1 == "tid:" { printf " | %s", $2 }
        $1 == "ent:" { printf " %s%s%s", $2 == 0 ? "" : $2 == )" +
              std::to_string(BuildSettings::kEnterpriseNumber) + R"( ? "e" : "?", $4, $8 == 65535 ? "" : ":" $8 }')");
    // Shared by the two flow templates, which differ only in their address fields. A field without
    // a length after its id has a variable one.
    const std::string flowTail =
        " 11:2 61:1 150:4 151:4 e12332:20 e12333 e12361:2 e12338 e12362:2 e12340 e12341:32 e12339 e12363:2 e12342"
        " e12343:32 e12346:8 e12347:8 e12344 e12345 e12355:4 e12352 e12353 e12371:8 e12372:8 e12365:4 e12367 e12369"
        " e12366:4 e12368 e12370 e12373";
    EXPECT_EQ(dump, " | 269 350 e12332:20 e12334 e12335 e12351 e12336 e12337 e12364 | 272 4:1 8:4 7:2 12:4" + flowTail +
                        " | 273 4:1 27:16 7:2 28:16" + flowTail +
                        " | 266 e12332:20 e12355:4 e12356:4 e12357:1 e12358 e12359 e12360");
}

TEST_F(IPFIXConverter, HeadersCountTheMessagesOfEveryKind) {
    // Moves the test clock away from the system time, so that the export times below can only come
    // from the converter's clock.
    m_clock.Advance(1h);
    const int64_t start = m_clock.EpochSeconds();
    std::vector<Bytes> messages{templates(), identity(), interface()};
    // One byte less than the templates need. Neither this failure nor the empty flow message below
    // may use up a sequence number, since the numbers checked later have no gap.
    EXPECT_EQ(m_converter.GetTemplatesStream(std::span(m_buffer).first(647), m_written), LV_BUFFER_TOO_SMALL);
    EXPECT_EQ(m_written, 0);
    EXPECT_EQ(flows().size(), 16);
    messages.push_back(flows({makeFlow(1, kIPv4), makeFlow(2, kIPv4)}));
    messages.push_back(templates());

    // Reads a big-endian number by way of its hex text.
    const auto numberAt = [](const Bytes& message, size_t offset, size_t size) {
        return std::stoll(EncodeToHex(AsText(message).substr(offset, size)), nullptr, 16);
    };
    // The first number is taken as it comes; what counts is that it rises by one per message, even
    // for the one with two flow records.
    int64_t sequenceNumber = numberAt(messages[0], 8, 4);
    for (const Bytes& message : messages) {
        // The header holds the version, the length of the whole message, the export time, the
        // sequence number and the observation domain, in this order.
        EXPECT_EQ(numberAt(message, 0, 2), 10);
        EXPECT_EQ(numberAt(message, 2, 2), message.size());
        EXPECT_THAT(numberAt(message, 4, 4), AllOf(Ge(start), Le(m_clock.EpochSeconds())));
        EXPECT_EQ(numberAt(message, 8, 4), sequenceNumber++);
        EXPECT_EQ(numberAt(message, 12, 4), 127);
    }
}

TEST_F(IPFIXConverter, EveryFieldOfAFlowDecodesToItsValue) {
    const auto flow = makeFullFlow();
    // What both families report alike. The user types are written in hex above and decode to
    // decimal, such as 0x8001 to 32769 and 0x2004 to 8196.
    const Fields common{
        {"protocolIdentifier", "17"},
        {"sourceTransportPort", "40001"},
        {"destinationTransportPort", "443"},
        {"flowDirection", "1"},
        {"flowStartSeconds", "1700000001"},
        {"flowEndSeconds", "1700000002"},
        {"startMilliseconds", "1700000001003"},
        {"endMilliseconds", "1700000002004"},
        {"bytesIn", std::to_string(flow->bytesIn)},
        {"bytesOut", std::to_string(flow->bytesOut)},
        {"endpointUdid", udid()},
        {"interfaceUid", "70000"},
        {"dnsSuffix", "corp.example"},
        {"destinationHost", "www.example.com"},
        {"loggedInUser", "zoë"},
        {"loggedInUserType", "32769"},
        {"pid", "4000000001"},
        {"processUser", "owner"},
        {"processUserType", "8196"},
        {"processName", "line\n\t(1) break : \0\xEF\xBF\xBD"s}, // A string, so valid UTF-8.
        {"processHash", EncodeToHex(flow->processHash)},
        {"processPath", flow->processPath},
        {"processArgs", flow->processArgs},
        {"parentPid", "4000000002"},
        {"parentUser", "root"},
        {"parentUserType", "4"},
        {"parentName", "init"},
        {"parentHash", EncodeToHex(flow->parentHash)},
        {"parentPath", "/sbin/init"},
        {"parentArgs", ""},
    };
    const Lists lists{{"moduleNames", flow->moduleNames},
                      {"moduleHashes", {EncodeToHex(flow->moduleHashes[0]), EncodeToHex(flow->moduleHashes[1])}},
                      {"sessions", {"console:001f:bob", "rdp:0002:eve"}}};
    const auto expectRecord = [&](uint16_t templateId, Fields fields) {
        fields.insert(common.begin(), common.end());
        // The maps are compared as a whole, so a missing field fails the test as much as a wrong
        // or an additional one.
        EXPECT_THAT(decode(flows({flow})), ElementsAre(FieldsAre(templateId, _, _, fields, lists)));
    };

    expectRecord(272, {{"sourceIPv4Address", "192.0.2.1"}, {"destinationIPv4Address", "198.51.100.2"}});
    flow->isIPv6 = 1;
    // The zone after the percent sign has no place in a 16-byte address and is cut off.
    flow->sourceAddress = "fe80::1%eth0";
    flow->destinationAddress = "2001:db8:1:2:3:4:5:6";
    expectRecord(273, {{"sourceIPv6Address", "fe80::1"}, {"destinationIPv6Address", "2001:db8:1:2:3:4:5:6"}});
}

TEST_F(IPFIXConverter, MalformedValuesBecomeZerosAndShiftNothing) {
    // One record per family, so that each address conversion meets bad input. The pids are checked
    // as well, since they would decode wrongly if a bad value changed the length of its field.
    const FlowList malformed{makeFlow(1, kIPv4), makeFlow(2, kIPv6)};
    malformed[0]->sourceAddress = "::1";
    malformed[0]->processHash = "Unknown";
    malformed[0]->parentHash = std::string(33, 'x');
    malformed[0]->moduleHashes = {"short", std::string(32, '\x11')};
    // Far longer than any IPv6 address, even without its zone.
    malformed[1]->sourceAddress = std::string(100, '1') + "%eth0";
    malformed[1]->destinationAddress = "192.0.2.1";

    const std::vector<IpfixRecord> records = decode(flows(malformed));
    ASSERT_EQ(records.size(), 2);
    // A hash field has a fixed 32 bytes, so a value that is too short, too long or missing is
    // replaced by zeros, here as 64 hex digits.
    const std::string noHash(64, '0');
    EXPECT_THAT(records[0].fields,
                IsSupersetOf(Fields{
                    {"sourceIPv4Address", "0.0.0.0"}, {"processHash", noHash}, {"parentHash", noHash}, {"pid", "1"}}));
    EXPECT_THAT(records[0].lists.at("moduleHashes"), ElementsAre(noHash, std::string(64, '1')));
    EXPECT_THAT(
        records[1].fields,
        IsSupersetOf(Fields{
            {"sourceIPv6Address", "::"}, {"destinationIPv6Address", "::"}, {"processHash", noHash}, {"pid", "2"}}));
    EXPECT_EQ(m_log.Count("call to IPv4StringToHex failed with exception"), 1);
    // Both addresses of the second record are bad, but only the source of the first.
    EXPECT_EQ(m_log.Count("call to IPv6StringToHex failed with exception"), 2);
}

TEST_F(IPFIXConverter, EveryFieldOfAnInterfaceDecodesToItsValue) {
    const Fields fields{{"endpointUdid", udid()},         {"interfaceUid", "65535"},
                        {"interfaceIndex", "70000"},      {"interfaceType", "2"},
                        {"interfaceDeviceName", "wlan0"}, {"interfaceMac", "02:00:00:00:00:01"}};
    const Lists lists{{"interfaceDetails", makeInterface().details}};
    EXPECT_THAT(decode(interface()), ElementsAre(FieldsAre(266, _, _, fields, lists)));
}

TEST_F(IPFIXConverter, IdentityIsLookedUpAfreshAndFollowsThePolicy) {
    Fields fields{{"endpointUdid", udid()},
                  {"virtualStationName", "first"},
                  {"osName", GetOsVersion().name},
                  {"osVersion", GetOsVersion().version},
                  {"osEdition", GetOsVersion().edition},
                  {"buildVersion", BuildSettings::kVersion}};
    // These write straight into the expected fields, so the test holds on whatever machine it
    // runs.
    CDeviceInfo::GetManufacturerName(fields["manufacturer"]);
    CDeviceInfo::GetSystemType(fields["systemType"]);
    ASSERT_EQ(sethostname("first", 5), 0);
    EXPECT_THAT(decode(identity()), ElementsAre(FieldsAre(269, _, _, fields, IsEmpty())));

    // Only the host name changes, and the same converter has to report the new one.
    ASSERT_EQ(sethostname("second", 6), 0);
    // The policy names all eight fields of the identity template, to be left out or anonymised.
    // The endpoint id and the build version are nevertheless expected unchanged.
    WriteProfile(Element("CollectorConfiguration", Element("CollectorIP", "127.0.0.1") + Element("Port", "2055")) +
                 Element("DataCollectionPolicy",
                         Element("Policy", Element("NetworkType", "trusted") + Element("Type", "exclude") +
                                               Element("Fields", "12332,12334,12336,12351,12364") +
                                               Element("AnonFields", "350,12335,12337"))));
    ASSERT_EQ(CPYXProfile::LoadProfile(), LV_SUCCESS);
    // The policy is for trusted networks, so it takes effect only in this state.
    CPYXTND::GetInstance().OnTrustedStateChange(TND_TRUSTED);
    fields["virtualStationName"] = "second";
    for (const char* name : {"virtualStationName", "osVersion", "systemType"}) {
        CDataCollectionPolicy::AnonymiseValue(fields[name]);
    }
    // A field that is left out still has its place in the template and carries a dash.
    fields["osName"] = fields["osEdition"] = fields["manufacturer"] = "-";
    EXPECT_THAT(decode(identity()), ElementsAre(FieldsAre(269, _, _, fields, IsEmpty())));
}

TEST_F(IPFIXConverter, AMachineWithoutAnIdStillReports) {
    WriteFile("/etc/machine-id", "none");
    // The braces evaluate from left to right, so the templates come first. They hold no record,
    // which leaves four from the other messages.
    const auto records = IpfixDecoder().Decode(
        std::array{templates(), identity(), interface(), flows({makeFlow(1, kIPv4)}), flows({makeFlow(2, kIPv6)})});

    EXPECT_THAT(
        records,
        AllOf(SizeIs(4), Each(Field(&IpfixRecord::fields, Contains(Pair("endpointUdid", std::string(40, 'f')))))));
    EXPECT_TRUE(m_log.Has("IConverter::getEndpointIdentity failed to extract UDID."));
    EXPECT_TRUE(m_log.Has("Failed to extract UDID."));
    // Several messages fall back to the id of all ones, but the warning appears once.
    EXPECT_EQ(m_log.Count("Using invalid UDID"), 1);
}

TEST_F(IPFIXConverter, ReportsABufferThatIsTooSmall) {
    const size_t identitySize = identity().size();
    const size_t interfaceSize = interface().size();
    // One byte short of the 16-byte header, then of the header with its 4-byte set header, then of
    // the whole message.
    for (const size_t size : {size_t{0}, size_t{15}, size_t{19}, interfaceSize - 1}) {
        Bytes buffer(size);
        EXPECT_EQ(m_converter.GetInterfaceInfoStream(buffer, m_written, makeInterface()), LV_BUFFER_TOO_SMALL);
        // The identity message may be the shorter one, so the buffer is cut to stay too small for
        // it as well.
        buffer.resize(std::min(size, identitySize - 1));
        EXPECT_EQ(m_converter.GetEndpointIdentityStream(buffer, m_written), LV_BUFFER_TOO_SMALL);
    }
    EXPECT_EQ(m_log.Count("failed to fetch interface data stream"), 4);
    EXPECT_EQ(m_log.Count("failed to fetch endpoint identity data"), 4);

    m_batch.Push(makeFlow(1, kIPv4));
    EXPECT_EQ(m_converter.GetAggregatedFlowObjectStream(std::span(m_buffer).first(15), 15, m_batch, 5, m_written),
              LV_BUFFER_TOO_SMALL);
    // The failed call has not lost the record; it goes out with the next message.
    EXPECT_THAT(nextPids(), ElementsAre(1));
}

TEST_F(IPFIXConverter, TheFamiliesLeadByTurns) {
    const FlowList mixed{makeFlow(1, kIPv6), makeFlow(2, kIPv4), nullptr, makeFlow(3, kIPv6), makeFlow(4, kIPv4)};
    // IPv4 leads in the first message of a converter, then the families alternate. Within a family
    // the order of arrival holds, and the null entry is skipped.
    EXPECT_THAT(nextPids(mixed), ElementsAre(2, 4, 1, 3));
    EXPECT_THAT(nextPids(mixed), ElementsAre(1, 3, 2, 4));
    EXPECT_THAT(nextPids(mixed), ElementsAre(2, 4, 1, 3));
}

TEST_F(IPFIXConverter, OnlyAFirstRecordMayPassTheSoftLimit) {
    struct Case {
        FlowList batch;
        std::vector<size_t> messageSizes;
    };
    // A message takes 16 bytes for its header and 4 for each family's set. Two IPv4 records of 590
    // make 20 + 1180 = 1200 and just fit, while one more byte splits them into 610 and 611. With
    // both families the headers take 24, so 588 each is the limit. A first record of 1300 goes
    // alone as 1320, and 6380 + 20 fills the buffer exactly.
    const Case cases[] = {
        {{makeFlow(1, kIPv4, 590), makeFlow(2, kIPv4, 590)}, {1200}},
        {{makeFlow(1, kIPv4, 590), makeFlow(2, kIPv4, 591)}, {610, 611}},
        {{makeFlow(1, kIPv4, 588), makeFlow(2, kIPv6, 588)}, {1200}},
        {{makeFlow(1, kIPv4, 588), makeFlow(2, kIPv6, 589)}, {608, 609}},
        {{makeFlow(1, kIPv4, 1300), makeFlow(2, kIPv4), makeFlow(3, kIPv6)}, {1320, 454}},
        {{makeFlow(1, kIPv4), makeFlow(2, kIPv6, 1300), makeFlow(3, kIPv6, 1400)}, {223, 1320, 1420}},
        {{makeFlow(1, kIPv6, 6380)}, {6400}},
    };
    for (const Case& one : cases) {
        // A new converter for each case, so that IPv4 leads and nothing waits from the case
        // before.
        CIPFIXConverter converter;
        for (const auto& flow : one.batch) {
            m_batch.Push(flow);
        }
        std::vector<size_t> sizes;
        // The first call has to run before the waiting count means anything, as it moves the
        // records out of the queue. The bound of 10 ends the loop if the converter makes no
        // progress.
        do {
            sizes.push_back(
                cut(converter.GetAggregatedFlowObjectStream(m_buffer, kSoftLimit, m_batch, 5, m_written)).size());
        } while (converter.GetWaitingCount() > 0 && sizes.size() < 10);
        EXPECT_EQ(sizes, one.messageSizes);
    }
}

TEST_F(IPFIXConverter, RecordsThatDoNotFitWaitInOrderAndCanBeTakenBack) {
    EXPECT_THAT(nextPids({makeFlow(1, kIPv4, 1000), makeFlow(2, kIPv4, 1000), makeFlow(3, kIPv4, 1000),
                          makeFlow(4, kIPv4, 1000)}),
                ElementsAre(1));
    // Two records of 1000 would pass the soft limit of 1200, so one goes out and three wait.
    EXPECT_EQ(m_converter.GetWaitingCount(), 3);

    // The sixth IPv4 record finds its family full, and nothing overtakes it.
    EXPECT_THAT(nextPids({makeFlow(5, kIPv6, 1000), makeFlow(6, kIPv4), makeFlow(7, kIPv6), makeFlow(8, kIPv4),
                          makeFlow(9, kIPv4), makeFlow(10, kIPv6)}),
                ElementsAre(5));
    // IPv4 already holds 2, 3, 4, 6 and 8, so 9 stays in the queue, and 10 stays behind it
    // although IPv6 has room.
    EXPECT_EQ(m_batch.Size(), 2);

    // Both families come back merged in their order of arrival, and the converter is left empty.
    EXPECT_THAT(pidsOf(m_converter.TakeWaitingRecords()), ElementsAre(2, 3, 4, 6, 7, 8));
    EXPECT_EQ(m_converter.GetWaitingCount(), 0);
    EXPECT_THAT(nextPids(), ElementsAre(9, 10));
    EXPECT_THAT(nextPids(), IsEmpty());
}

TEST_F(IPFIXConverter, DropsAndCountsRecordsThatFitNoMessage) {
    // With the 20 bytes of headers this makes 6401, one more than the buffer holds.
    const auto huge = makeFlow(77, kIPv4, 6381);
    huge->processName = "java";
    // Makes up for the four letters of the process name, so the record keeps its size.
    huge->processArgs.resize(huge->processArgs.size() - 4);
    // Dropping the huge record ends the turn of IPv4 in this message. Record 3 thus becomes the
    // first one and may pass the soft limit, while record 2 waits for the next message.
    EXPECT_THAT(nextPids({huge, makeFlow(2, kIPv4), makeFlow(3, kIPv6, 2000)}), ElementsAre(3));
    EXPECT_TRUE(
        m_log.Has("Dropped 1 flow record(s) too large for an IPFIX message, the last of process java (pid 77)"));
    EXPECT_THAT(nextPids(), ElementsAre(2));

    m_log.Clear();
    EXPECT_THAT(nextPids({huge, huge}), IsEmpty());
    EXPECT_THAT(nextPids(), IsEmpty());
    // The first drop was logged at once, but further ones are only counted until a minute has
    // passed. The next message then reports them together, even if it is empty.
    EXPECT_FALSE(m_log.Has("Dropped"));
    m_clock.Advance(1min);
    flows();
    EXPECT_TRUE(m_log.Has("Dropped 2 flow"));

    m_log.Clear();
    {
        CIPFIXConverter ending;
        // The first of the four drops is logged at once. The other three are still only counted
        // when the converter goes out of scope, and its destructor reports them.
        for (int i = 0; i < 4; ++i) {
            m_batch.Push(huge);
            ending.GetAggregatedFlowObjectStream(m_buffer, kSoftLimit, m_batch, 5, m_written);
        }
    }
    EXPECT_TRUE(m_log.Has("Dropped 3 flow"));
}

TEST_F(IPFIXConverter, EveryRecordOfABurstArrivesOnceAndInItsFamilysOrder) {
    constexpr uint32_t kCount = 2000;
    UdpCollector collector;
    const UniqueFd socket = ClientSocket(SOCK_DGRAM, "127.0.0.1", collector.Port());
    const auto deliver = [&](const Bytes& message) { send(socket.Get(), message.data(), message.size(), 0); };
    std::map<uint16_t, Pids> sent;
    deliver(templates());
    // Runs until all records are made and none waits in the converter or in the queue.
    for (uint32_t pid = 0; pid < kCount || m_converter.GetWaitingCount() + m_batch.Size() > 0;) {
        for (; pid < kCount && m_batch.Size() < 5; ++pid) {
            const bool ipv6 = pid % 3 == 0;
            // Every seventh record is padded to between 500 and 1499 bytes, so some pass the soft
            // limit and go alone: pid 994 takes 1494 bytes and makes a message of 1514.
            m_batch.Push(makeFlow(pid, ipv6, pid % 7 == 0 ? 500 + pid % 1000 : 0));
            sent[ipv6 ? 273 : 272].push_back(pid);
        }
        deliver(flows());
    }

    ASSERT_TRUE(collector.WaitForFlows(kCount));
    std::map<uint16_t, Pids> received;
    for (const IpfixRecord& record : collector.Flows()) {
        received[record.templateId].push_back(record.Number("pid"));
    }
    // Comparing the pids by template finds losses, duplicates and changes of order within a
    // family. The order between the families is left open.
    EXPECT_EQ(received, sent);
}

// The decoder of the other tests adapts the file.
TEST_F(IPFIXConverter, ACollectorShowsTextsWithTheElementFileAsItIs) {
    const auto flow = makeFullFlow();
    flow->moduleHashes.clear();
    std::string messages;
    // One file holds all messages one after another, with the templates in front because the tool
    // needs them to read the rest.
    for (const Bytes& message : {templates(), identity(), interface(), flows({flow})}) {
        messages += AsText(message);
    }
    WriteFile(ScratchPath("messages"), messages);
    EXPECT_THAT(Shell("ipfixDump --in " + ScratchPath("messages") + " --element-file '" +
                      BuildPath("packaging/ipfix-elements.xml") + "'"),
                AllOf(HasSubstr("destinationHost : (len: 15) www.example.com"), HasSubstr(": (len: 5) a.jar"),
                      Not(HasSubstr("alien"))));
}
