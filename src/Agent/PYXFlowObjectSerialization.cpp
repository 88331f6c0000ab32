// The stored form of a flow record is "PYXN", a version byte, the length of the rest, the fields and "EM". Version 2
// added fields at the end; version 3 added the sessions at the end and the direction in the middle. The legacy form is
// "PYXO" and the fields of version 1, with terminated texts and no frame.

#include "Agent/PYXFlowObject.h"
#include "Agent/StringCodec.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr std::string_view kEndMarker = "EM";
constexpr uint8_t kVersion = 3;
constexpr uint32_t kHeaderSize = 9;
constexpr uint32_t kEmptyRecordSize = 115;
constexpr size_t kMaxAddressText = 59;

void writeTexts(ByteWriter& out, std::initializer_list<std::string_view> texts) {
    for (const std::string_view text : texts) {
        WriteLengthPrefixedString(out, text);
    }
}

void writeTextAndNumber(ByteWriter& out, std::string_view text, uint16_t number) {
    WriteLengthPrefixedString(out, text);
    out.Write(number);
}

void writeSession(ByteWriter& out, const FlowSession& session) {
    out.Write(static_cast<uint16_t>(session.type)).Write(session.id);
    WriteLengthPrefixedString(out, session.user);
}

template <typename Entry>
void writeList(ByteWriter& out, const std::vector<Entry>& list, auto writeEntry) {
    if (list.size() > UINT16_MAX) {
        out.Fail();
    }
    out.Write(static_cast<uint16_t>(list.size()));
    for (const Entry& entry : list) {
        writeEntry(out, entry);
    }
}

void writeFields(ByteWriter& out, const PYXFlowObject& flow) {
    out.Write(flow.pid);
    writeTextAndNumber(out, flow.sourceAddress, flow.sourcePort);
    writeTextAndNumber(out, flow.destinationAddress, flow.destinationPort);
    out.Write(flow.direction).Write(flow.protocol).Write(flow.startSeconds).Write(flow.endSeconds);
    out.Write(flow.bytesIn).Write(flow.bytesOut).Write(flow.interfaceId).Write(flow.isIPv6);
    writeTexts(out, {flow.processName, flow.parentName, flow.processHash, flow.parentHash});
    writeTextAndNumber(out, flow.loggedInUser, flow.loggedInUserType);
    writeTextAndNumber(out, flow.processUser, flow.processUserType);
    writeTextAndNumber(out, flow.parentUser, flow.parentUserType);
    writeTexts(out, {flow.dnsSuffix, flow.destinationHost});
    writeList(out, flow.moduleNames, WriteLengthPrefixedString);
    writeList(out, flow.moduleHashes, WriteLengthPrefixedString);
    out.Write(flow.startMilliseconds).Write(flow.endMilliseconds).Write(flow.parentPid);
    writeTexts(out, {flow.processPath, flow.processArgs, flow.parentPath, flow.parentArgs});
    writeList(out, flow.sessions, writeSession);
}

// How the "PYXN" forms store each kind of field.
struct PrefixedFields {
    using Count = uint16_t;

    static ByteReader& Address(ByteReader& in, std::string& text) {
        ReadLengthPrefixedString(in, text, kMaxAddressText);
        return in;
    }
    static ByteReader& Text(ByteReader& in, std::string& text) {
        ReadLengthPrefixedString(in, text, PYXFlowObject::kMaxText);
        return in;
    }
    static void Hash(ByteReader& in, std::string& hash) {
        ReadLengthPrefixedBuffer(in, hash, PYXFlowObject::kHashSize);
    }
};

struct LegacyFields {
    using Count = uint32_t;

    static ByteReader& Address(ByteReader& in, std::string& text) { return Text(in, text); }
    static ByteReader& Text(ByteReader& in, std::string& text) {
        text = in.TakeTerminated().substr(0, PYXFlowObject::kMaxText);
        return in;
    }
    static void Hash(ByteReader& in, std::string& hash) { hash = AsText(in.Take(PYXFlowObject::kHashSize)); }
};

void readSession(ByteReader& in, FlowSession& session) {
    uint16_t type = 0;
    PrefixedFields::Text(in.Read(type).Read(session.id), session.user);
    session.type = type;
}

// The count is not trusted: the list grows only as far as the bytes last.
template <typename Count, typename Entry>
void readList(ByteReader& in, std::vector<Entry>& list, auto readEntry) {
    Count count = 0;
    for (in.Read(count); count > 0 && in.Ok(); --count) {
        readEntry(in, list.emplace_back());
    }
}

// The fields that every form has.
template <typename Fields>
void readBaseFields(ByteReader& in, PYXFlowObject& flow, bool hasDirection) {
    in.Read(flow.pid);
    Fields::Address(in, flow.sourceAddress).Read(flow.sourcePort);
    Fields::Address(in, flow.destinationAddress).Read(flow.destinationPort);
    if (hasDirection) {
        in.Read(flow.direction);
    }
    in.Read(flow.protocol).Read(flow.startSeconds).Read(flow.endSeconds);
    in.Read(flow.bytesIn).Read(flow.bytesOut).Read(flow.interfaceId).Read(flow.isIPv6);
    Fields::Text(in, flow.processName);
    Fields::Text(in, flow.parentName);
    Fields::Hash(in, flow.processHash);
    Fields::Hash(in, flow.parentHash);
    Fields::Text(in, flow.loggedInUser).Read(flow.loggedInUserType);
    Fields::Text(in, flow.processUser).Read(flow.processUserType);
    Fields::Text(in, flow.parentUser).Read(flow.parentUserType);
    Fields::Text(in, flow.dnsSuffix);
    Fields::Text(in, flow.destinationHost);
    readList<typename Fields::Count>(in, flow.moduleNames, Fields::Text);
    readList<typename Fields::Count>(in, flow.moduleHashes, Fields::Hash);
}

LV_STATUSCODE statusOf(const ByteReader& in) {
    if (!in.Ok()) {
        LOG_ERROR("Object deserialization failed");
        return LV_UNEXPECTED;
    }
    return LV_SUCCESS;
}

} // namespace

uint32_t PYXFlowObject::GetSerializedSize() const {
    size_t size = kEmptyRecordSize;
    for (const std::string* text : {&sourceAddress, &destinationAddress, &processName, &parentName, &processHash,
                                    &parentHash, &loggedInUser, &processUser, &parentUser, &dnsSuffix, &destinationHost,
                                    &processPath, &processArgs, &parentPath, &parentArgs}) {
        size += text->size();
    }
    for (const auto* list : {&moduleNames, &moduleHashes}) {
        for (const std::string& entry : *list) {
            size += sizeof(uint16_t) + entry.size();
        }
    }
    for (const FlowSession& session : sessions) {
        size += 3 * sizeof(uint16_t) + session.user.size();
    }
    return static_cast<uint32_t>(size);
}

LV_STATUSCODE PYXFlowObject::Serialize(std::span<uint8_t> buffer, uint32_t& size) const {
    if (buffer.empty()) {
        LOG_ERROR("Memory not allocated for buffer");
        return LV_INVALID_ARGUMENT;
    }
    size = GetSerializedSize();
    if (buffer.size() < size) {
        LOG_ERROR("Buffer not sufficient for serializing flowObject");
        return LV_BUFFER_TOO_SMALL;
    }
    ByteWriter out(buffer);
    out.WriteBytes(AsBytes(kMagic)).Write(kVersion).Write(size - kHeaderSize);
    writeFields(out, *this);
    if (!out.WriteBytes(AsBytes(kEndMarker)).Ok() || out.Written() != size) {
        LOG_ERROR("Flow object length sanity failed. Error in flow object serialization");
        return LV_UNEXPECTED;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE PYXFlowObject::Deserialize(ByteView buffer) {
    if (buffer.empty()) {
        LOG_ERROR("Buffer sent was empty");
        return LV_EMPTY;
    }
    ByteReader in(buffer);
    const std::string_view magic = AsText(in.Take(kMagic.size()));
    if (magic == kLegacyMagic) {
        deserializeLegacy(in);
        return statusOf(in);
    }
    if (magic != kMagic) {
        LOG_ERROR("The buffer sent was not the serialized form of PYXObject");
        return LV_INVALID_ARGUMENT;
    }
    uint8_t version = 0;
    if (in.Read(version).Ok() && (version < 1 || version > kVersion)) {
        LOG_ERROR("Unknown PYX Flow Object version");
        return LV_NOT_IMPLEMENTED;
    }
    uint32_t length = 0;
    in.Read(length);
    const ByteView body = in.Take(length);
    if (!in.Ok()) {
        return statusOf(in);
    }
    if (!AsText(body).ends_with(kEndMarker)) {
        LOG_ERROR("Invalid flow object serialized buffer. No end marker found");
        return LV_UNEXPECTED;
    }

    ByteReader fields(body.first(body.size() - kEndMarker.size()));
    if (version == 1) {
        deserializeV1(fields, false);
    } else if (version == 2) {
        deserializeV2(fields, false);
    } else {
        deserializeV3(fields);
    }
    return statusOf(fields);
}

void PYXFlowObject::deserializeV1(ByteReader& in, bool hasDirection) {
    readBaseFields<PrefixedFields>(in, *this, hasDirection);
}

void PYXFlowObject::deserializeV2(ByteReader& in, bool hasDirection) {
    *this = PYXFlowObject();
    deserializeV1(in, hasDirection);
    in.Read(startMilliseconds).Read(endMilliseconds).Read(parentPid);
    for (std::string* text : {&processPath, &processArgs, &parentPath, &parentArgs}) {
        PrefixedFields::Text(in, *text);
    }
}

void PYXFlowObject::deserializeV3(ByteReader& in) {
    deserializeV2(in, true);
    readList<PrefixedFields::Count>(in, sessions, readSession);
}

void PYXFlowObject::deserializeLegacy(ByteReader& in) {
    readBaseFields<LegacyFields>(in, *this, false);
}
