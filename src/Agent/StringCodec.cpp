#include "Agent/StringCodec.h"

namespace {

std::string_view takeField(ByteReader& in) {
    uint16_t length = 0;
    return AsText(in.Read(length).Take(length));
}

} // namespace

void WriteLengthPrefixedString(ByteWriter& out, std::string_view text) {
    if (text.size() > UINT16_MAX - sizeof(uint16_t)) {
        out.Fail();
    }
    out.Write(static_cast<uint16_t>(text.size())).WriteBytes(AsBytes(text));
}

void ReadLengthPrefixedString(ByteReader& in, std::string& text, size_t maxLength) {
    if (const std::string_view field = takeField(in); in.Ok()) {
        text = field.substr(0, std::min(field.find('\0'), maxLength));
    }
}

void ReadLengthPrefixedBuffer(ByteReader& in, std::string& bytes, size_t size) {
    if (const std::string_view field = takeField(in); in.Ok()) {
        bytes = field.substr(0, size);
        bytes.resize(size);
    }
}
