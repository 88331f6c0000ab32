#include <map>

#include <gmock/gmock.h>

#include "Agent/PYXFlowObject.h"
#include "support/Files.h"
#include "support/Log.h"

namespace {

using namespace std::string_literals;

std::string hex(std::string_view digits) {
    return std::string(AsText(FromHex(digits)));
}

const std::string kHashA(32, 'A');
const std::string kHashB(32, 'B');
const std::string kHashC(32, 'C');

// The sample record's fields, as they are stored.
const std::string kEndpoints = hex("04030201 0300") + "::1" + hex("409c 0400") + "::22" + hex("bb01");
const std::string kNumbers = hex("06 11000000 22000000 3300000000000001 4400000000000002 55000000 01000000");
const std::string kTexts = hex("0400") + "curl" + hex("0200") + "sh" + hex("2000") + kHashA + hex("2000") + kHashB +
                           hex("0300") + "ann" + hex("0180 0300") + "bob" + hex("0420 0200") + "cy" + hex("0100 0300") +
                           "lan" + hex("0400") + "host" + hex("0200 0500") + "a.jar" + hex("0100") + "b" +
                           hex("0100 2000") + kHashC;
const std::string kAddedInVersion2 = hex("6600000000000003 7700000000000004 88000000 0200") + "/c" + hex("0200") +
                                     "-v" + hex("0200") + "/s" + hex("0200") + "-c";
const std::string kSessions = hex("0100 0100 0700 0300") + "dee";

const std::string kVersion1 = "PYXN" + hex("01 d3000000") + kEndpoints + kNumbers + kTexts + "EM";
const std::string kVersion2 = "PYXN" + hex("02 f7000000") + kEndpoints + kNumbers + kTexts + kAddedInVersion2 + "EM";
const std::string kVersion3 =
    "PYXN" + hex("03 03010000") + kEndpoints + hex("01") + kNumbers + kTexts + kAddedInVersion2 + kSessions + "EM";
const std::string kLegacy = "PYXO" + hex("04030201") + "::1\0"s + hex("409c") + "::22\0"s + hex("bb01") + kNumbers +
                            "curl\0sh\0"s + kHashA + kHashB + "ann\0"s + hex("0180") + "bob\0"s + hex("0420") +
                            "cy\0"s + hex("0100") + "lan\0host\0"s + hex("02000000") + "a.jar\0b\0"s + hex("01000000") +
                            kHashC;

// With the fields that this version of the form has.
void fillSample(PYXFlowObject& flow, int version) {
    flow = PYXFlowObject("bob", 0x01020304, true, "::1", 40000, "::22", 443, 6, 0x11, 0x22, 0, 0, 0x0100000000000033,
                         0x0200000000000044);
    flow.interfaceId = 0x55;
    flow.processName = "curl";
    flow.parentName = "sh";
    flow.processHash = kHashA;
    flow.parentHash = kHashB;
    flow.loggedInUser = "ann";
    flow.loggedInUserType = 0x8001;
    flow.processUserType = 0x2004;
    flow.parentUser = "cy";
    flow.parentUserType = 1;
    flow.dnsSuffix = "lan";
    flow.destinationHost = "host";
    flow.moduleNames = {"a.jar", "b"};
    flow.moduleHashes = {kHashC};
    if (version >= 2) {
        flow.startMilliseconds = 0x0300000000000066;
        flow.endMilliseconds = 0x0400000000000077;
        flow.parentPid = 0x88;
        flow.processPath = "/c";
        flow.processArgs = "-v";
        flow.parentPath = "/s";
        flow.parentArgs = "-c";
    }
    if (version >= 3) {
        flow.direction = 1;
        flow.sessions = {{1, 7, "dee"}};
    }
}

std::string stored(const PYXFlowObject& flow) {
    Bytes buffer(flow.GetSerializedSize() + 10);
    uint32_t size = 0;
    EXPECT_EQ(flow.Serialize(buffer, size), LV_SUCCESS);
    return std::string(AsText(buffer).substr(0, size));
}

// From a block of the exact size, so that the address sanitizer sees a read past its end.
LV_STATUSCODE load(std::string_view bytes, PYXFlowObject&& flow = {}) {
    return flow.Deserialize(Bytes(bytes.begin(), bytes.end()));
}

TEST(FlowForm, WritesVersion3) {
    PYXFlowObject flow;
    EXPECT_EQ(stored(flow),
              "PYXN" + hex("03 6a000000") + std::string(90, '\0') + hex("ffffffff") + std::string(10, '\0') + "EM");
    fillSample(flow, 3);
    EXPECT_EQ(stored(flow), kVersion3);
}

TEST(FlowForm, RefusesWhatItCannotWrite) {
    PYXFlowObject flow;
    Bytes buffer(200'000);
    uint32_t size = 0;
    EXPECT_EQ(flow.Serialize({}, size), LV_INVALID_ARGUMENT);
    EXPECT_EQ(flow.Serialize(std::span(buffer).first(114), size), LV_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 115U);
    flow.moduleNames.resize(65536);
    EXPECT_EQ(flow.Serialize(buffer, size), LV_UNEXPECTED);
    flow.moduleNames = {std::string(65534, 'x')};
    EXPECT_EQ(flow.Serialize(buffer, size), LV_UNEXPECTED);
}

TEST(FlowForm, ReadsEveryVersion) {
    for (const auto& [bytes, version] : {std::pair{kLegacy, 1}, {kVersion1, 1}, {kVersion2, 2}, {kVersion3, 3}}) {
        PYXFlowObject expected;
        fillSample(expected, version);
        PYXFlowObject flow;
        ASSERT_EQ(flow.Deserialize(AsBytes(bytes + "padding")), LV_SUCCESS) << version;
        EXPECT_EQ(stored(flow), stored(expected)) << version;
        EXPECT_EQ(flow.flowId, 0U);
    }
}

TEST(FlowForm, CutsLongTextsAndFillsShortHashesWithoutLosingItsPlace) {
    PYXFlowObject expected;
    fillSample(expected, 3);
    expected.sourceAddress.assign(70, '1');
    expected.processName.assign(1025, 'n');
    expected.parentHash.clear();
    PYXFlowObject flow;
    ASSERT_EQ(flow.Deserialize(AsBytes(stored(expected))), LV_SUCCESS);
    expected.sourceAddress.resize(59);
    expected.processName.resize(1024);
    expected.parentHash.assign(32, '\0');
    EXPECT_EQ(stored(flow), stored(expected));

    PYXFlowObject legacy;
    ASSERT_EQ(legacy.Deserialize(AsBytes(std::string(kLegacy).insert(kLegacy.find("curl"), 2000, 'n'))), LV_SUCCESS);
    EXPECT_EQ(legacy.processName, expected.processName);
    EXPECT_EQ(legacy.parentName, "sh");
}

TEST(FlowForm, SaysWhyARecordIsRefused) {
    const auto changed = [](std::string bytes, size_t offset, const std::string& with) {
        return bytes.replace(offset, with.size(), with);
    };
    const std::tuple<std::string, LV_STATUSCODE, std::string> cases[] = {
        {"", LV_EMPTY, "Buffer sent was empty"},
        {changed(kVersion3, 3, "I"), LV_INVALID_ARGUMENT, "not the serialized form of PYXObject"},
        {changed(kVersion3, 4, hex("04")), LV_NOT_IMPLEMENTED, "Unknown PYX Flow Object version"},
        {changed(kVersion3, 4, hex("00")), LV_NOT_IMPLEMENTED, "Unknown PYX Flow Object version"},
        {changed(kVersion3, kVersion3.size() - 1, "X"), LV_UNEXPECTED, "No end marker found"},
        {changed(kVersion3, 5, hex("ffffffff")), LV_UNEXPECTED, "Object deserialization failed"},
        // The last text would take in the end marker.
        {changed(kVersion2, kVersion2.size() - 6, hex("04")), LV_UNEXPECTED, "Object deserialization failed"},
        {changed(kLegacy, kLegacy.size() - 36, hex("ffffffff")), LV_UNEXPECTED, "Object deserialization failed"},
    };
    for (const auto& [bytes, status, message] : cases) {
        const LogCapture log;
        EXPECT_EQ(load(bytes), status) << message;
        EXPECT_EQ(log.Count(message), 1U) << message;
    }
}

TEST(FlowForm, RefusesEveryTruncationAndSurvivesEveryDamagedByte) {
    const LogCapture log;
    for (const std::string& bytes : {kLegacy, kVersion1, kVersion2, kVersion3}) {
        for (size_t offset = 0; offset < bytes.size(); ++offset) {
            EXPECT_NE(load(bytes.substr(0, offset)), LV_SUCCESS) << offset;
            for (const char damage : {'\x00', '\x7f', '\xff'}) {
                load(std::string(bytes).replace(offset, 1, 1, damage));
            }
        }
    }
}

TEST(FlowRecord, CopyTakesANewIdAndLeavesSessionsAndLookupFieldsBehind) {
    PYXFlowObject flow;
    fillSample(flow, 3);
    flow.tracked = true;
    flow.processFullPath = "/c";
    const PYXFlowObject first(flow);
    PYXFlowObject second(flow);
    EXPECT_EQ(second.flowId, first.flowId + 1);
    EXPECT_TRUE(second.tracked && second.sessions.empty() && second.processFullPath.empty());
    EXPECT_TRUE(second == flow);
    second.sessions = flow.sessions;
    EXPECT_EQ(stored(second), kVersion3);
    second.moduleHashes[0] = kHashA;
    EXPECT_FALSE(second == flow);
}

TEST(FlowRecord, DescribesItselfInOneLine) {
    PYXFlowObject flow;
    fillSample(flow, 3);
    flow.processHash = "\x01\xab";
    flow.parentHash = "\xcd";
    flow.bytesIn = 5;
    flow.bytesOut = 6;
    flow.startMilliseconds = 7;
    flow.endMilliseconds = 8;
    EXPECT_EQ(flow.ToString(),
              "FlowId: 0 Pid: 16909060 PPid: 136 Network : [::1:40000] --> [::22:443] Flow Direction: 1 Protocol: TCP "
              "Flow Start second: 17 Flow End second: 34 Flow Start Millisecond: 7 Flow End Millisecond: 8 "
              "L4 Byte count In: 5 L4 Byte count Out: 6 Process Name: curl Process Path: /c Process hash: 01ab "
              "Process Username: bob Parent process Name: sh Parent process Path: /s Parent process hash: cd "
              "Logged in username: ann Logged in user account type: 32769  Process username : bob "
              "Process user account type: 8196 Parent process username: cy Parent process user account type: 1 "
              " DNS suffix: lan Destination hostname: host");
}

TEST(FlowRecord, GivesItsFieldsByElementId) {
    PYXFlowObject flow;
    fillSample(flow, 3);
    using Fields = std::map<uint32_t, std::string>;
    const Fields texts{{12333, "ann"},  {12338, "bob"}, {12339, "cy"}, {12340, "curl"}, {12342, "sh"}, {12344, "lan"},
                       {12345, "host"}, {12367, "/c"},  {12368, "/s"}, {12369, "-v"},   {12370, "-c"}};
    const Fields others{{4, "6"},         {7, "40000"},    {8, "::1"},   {11, "443"},         {12, "::22"},
                        {27, "::1"},      {28, "::22"},    {61, "1"},    {12341, kHashA},     {12343, kHashB},
                        {12361, "32769"}, {12362, "8196"}, {12363, "1"}, {12365, "16909060"}, {12366, "136"}};
    Fields found[2];
    for (uint32_t id = 0; id < 13000; ++id) {
        bool isText = false;
        if (const std::string text = flow.GetFieldText(id, isText); !text.empty() || isText) {
            found[isText ? 1 : 0][id] = text;
        }
    }
    EXPECT_EQ(found[1], texts);
    EXPECT_EQ(found[0], others);

    flow.sessions.push_back({2, 31, "bob"});
    std::vector<std::string> sessions{"stale"};
    flow.GetSessionList(sessions);
    EXPECT_THAT(sessions, testing::ElementsAre("rdp:0007:dee", "console:001f:bob"));
}

} // namespace
