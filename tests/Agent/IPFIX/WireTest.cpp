#include <functional>

#include <gmock/gmock.h>

#include "Agent/IPFIX/Templates.h"
#include "Agent/IPFIX/Wire.h"
#include "Platform/Runtime/BuildSettings.h"
#include "support/Files.h"

using testing::Each;

namespace {

std::string enterpriseNumber() {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", BuildSettings::kEnterpriseNumber);
    return digits;
}

std::string repeated(std::string_view digits, size_t times) {
    std::string all;
    while (times-- > 0) {
        all += digits;
    }
    return all;
}

} // namespace

TEST(Wire, WritesEachPieceExactlyAndFailsInLessRoom) {
    const std::string ours = enterpriseNumber();
    const std::vector<std::string> items{"ab", "", "c"};
    const std::vector<std::string> illFormed{"\xFF"};
    const std::pair<std::function<void(ByteWriter&)>, std::string> cases[] = {
        {[](auto& out) { IPFIX_PCKT_HDR(648, 2, 127, 0x01020304, 10).Serialize(out); },
         "000a 0288 01020304 00000002 0000007f"},
        {[](auto& out) { CIPFIXFieldSpecifierKAVEX(12332, 20, 0x0a0b0c0d).Serialize(out); }, "b02c 0014 0a0b0c0d"},
        {[](auto& out) { PackVariableLength(out, ""); }, "00"},
        {[](auto& out) { PackVariableLength(out, std::string(254, 'a')); }, "fe" + repeated("61", 254)},
        {[](auto& out) { PackVariableLength(out, std::string(255, 'a')); }, "ff 00ff" + repeated("61", 255)},
        {[](auto& out) {
             PackListField(out, {12348, kVariableLength, {}});
         },
         "ff 0009 03 b03c ffff" + ours},
        {[&](auto& out) {
             PackListField(out, {12348, kVariableLength, items});
         },
         "ff 000f 03 b03c ffff" + ours + "026162 00 0163"},
        {[&](auto& out) {
             PackListField(out, {12350, 2, items});
         },
         "ff 000f 03 b03e 0002" + ours + "6162 0000 0000"},
        // Strings go as valid UTF-8, cut at a character where the replacements would take them past 1024 bytes.
        {[](auto& out) { PackText(out, "caf\xC3\xA9"); }, "05 636166c3a9"},
        {[](auto& out) { PackText(out, "caf\xE9"); }, "06 636166efbfbd"},
        {[](auto& out) { PackText(out, std::string(1024, '\xFF')); }, "ff 03ff" + repeated("efbfbd", 341)},
        {[](auto& out) { PackText(out, std::string(1500, 'a') + "\xFF"); }, "ff 05dc" + repeated("61", 1500)},
        {[&](auto& out) {
             PackListField(out, {12348, kVariableLength, illFormed});
         },
         "ff 000d 03 b03c ffff" + ours + "03efbfbd"},
        {[&](auto& out) {
             PackListField(out, {12350, kVariableLength, illFormed});
         },
         "ff 000b 03 b03e ffff" + ours + "01ff"},
        {[](auto& out) { PackUdid(out, repeated("09af", 10)); }, repeated("09af", 10)},
        {[](auto& out) { PackUdid(out, repeated("09aF", 10)); }, repeated("ff", 20)},
        {[](auto& out) { PackUdid(out, repeated("09af", 11)); }, repeated("ff", 20)},
        {[](auto& out) { PackUdid(out, "09a"); }, repeated("ff", 20)},
    };
    for (const auto& [pack, digits] : cases) {
        const Bytes expected = FromHex(digits);
        for (size_t room = 0; room <= expected.size(); ++room) {
            Bytes buffer(room, 0xEE);
            ByteWriter out(buffer);
            pack(out);
            ASSERT_EQ(out.Ok(), room == expected.size()) << digits << " in " << room;
            EXPECT_TRUE(!out.Ok() || buffer == expected) << digits << " came as " << testing::PrintToString(buffer);
        }
    }
}

TEST(Wire, RefusesWhatALengthCannotCount) {
    const std::vector<std::string> items(2, std::string(40000, 'a'));
    Bytes buffer(100000);
    ByteWriter text(buffer);
    PackVariableLength(text, std::string(65536, 'a'));
    EXPECT_FALSE(text.Ok());
    ByteWriter list(buffer);
    PackListField(list, {12348, kVariableLength, items});
    EXPECT_FALSE(list.Ok());
}

TEST(Wire, WritesNothingOfWhatCannotBeWrittenWhole) {
    Bytes buffer(251, 0xEE);
    ByteWriter header({buffer.data(), 15});
    EXPECT_EQ(IPFIX_PCKT_HDR(16, 1, 127, 0, 10).Serialize(header), LV_BUFFER_TOO_SMALL);
    ByteWriter record(buffer);
    EXPECT_EQ(CTQFlowPerFlowDataTemplateIPv4().Serialize(record), LV_BUFFER_TOO_SMALL);
    ByteWriter digits(buffer);
    EXPECT_EQ(StringToHexArray(digits, "0a1B"), LV_FAILURE);
    EXPECT_EQ(StringToHexArray(digits, "0a1"), LV_SUCCESS);
    EXPECT_EQ(StringToHexArray(digits, repeated("00", 252)), LV_BUFFER_TOO_SMALL);
    EXPECT_THAT(buffer, Each(0xEE));
}
