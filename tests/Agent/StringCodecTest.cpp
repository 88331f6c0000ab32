#include <gtest/gtest.h>

#include "Agent/StringCodec.h"
#include "support/Files.h"

namespace {

using namespace std::string_literals;

TEST(StringCodec, WritesTheLengthAndEveryByte) {
    Bytes buffer(7);
    ByteWriter out(buffer);
    WriteLengthPrefixedString(out, "");
    WriteLengthPrefixedString(out, "a\0b"s);
    EXPECT_TRUE(out.Ok());
    EXPECT_EQ(buffer, FromHex("0000 0300 610062"));

    buffer.resize(70'000);
    for (const size_t length : {65533, 65534, 65536}) {
        ByteWriter roomy(buffer);
        WriteLengthPrefixedString(roomy, std::string(length, 'x'));
        EXPECT_EQ(roomy.Ok(), length == 65533) << length;
    }
}

TEST(StringCodec, CutsLongFieldsButPassesOverThemWhole) {
    const Bytes record = FromHex("0400 61626364  0300 610062  0400 61006364  0100 61  0300 6162");
    ByteReader in(record);
    std::string text;
    ReadLengthPrefixedString(in, text, 3);
    EXPECT_EQ(text, "abc");
    ReadLengthPrefixedString(in, text, 3);
    EXPECT_EQ(text, "a");
    ReadLengthPrefixedBuffer(in, text, 3);
    EXPECT_EQ(text, "a\0c"s);
    ReadLengthPrefixedBuffer(in, text, 3);
    EXPECT_EQ(text, "a\0\0"s);
    EXPECT_TRUE(in.Ok());

    ReadLengthPrefixedString(in, text, 1);
    EXPECT_FALSE(in.Ok());
    EXPECT_EQ(text, "a\0\0"s);
}

} // namespace
