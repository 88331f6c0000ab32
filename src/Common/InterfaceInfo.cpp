/*
 * Turns an interface record into text and into a framed binary form, reads that form back, and
 * removes or masks fields by policy. Serialize measures the record with GetSerializedSize and then
 * writes the fields in the order in which Deserialize reads them, so a change to the layout has to
 * be made in all three. Nothing here locks, and the policy changes the object in place, so it
 * belongs on a copy.
 */
#include "Common/InterfaceInfo.h"

#include "Agent/StringCodec.h"
#include "Common/DataCollectionPolicy.h"
#include "Platform/Runtime/Logger.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint16_t kEndMarker = 0x4D45;
constexpr uint32_t kHeaderSize = 9; // Magic, version, and the length of the rest.
// The nine header bytes, then uid 4, index 4, type 1, the name's length 2, the number of details
// 2, the MAC's length 2 and the end marker 2.
constexpr uint32_t kEmptyRecordSize = 26;
constexpr size_t kMaxText = 1023;

struct DetailField {
    std::string_view prefix;
    FIELD_ID id;
};
constexpr DetailField kDetailFields[] = {
    {InterfaceInfo::kSsidPrefix, FID_INTERFACE_SSID},
    {InterfaceInfo::kStatePrefix, FID_INTERFACE_STATE},
};

// Exclusion comes first and removes the entry, which leaves the loop nothing to mask. Otherwise
// the prefix is cut off before masking and put back after it, so "SSID=home" keeps its "SSID=" and
// can still be recognised.
void applyToDetails(const CDataCollectionPolicy& policy, const DetailField& field, std::vector<std::string>& details) {
    const auto isField = [&](const std::string& detail) { return detail.starts_with(field.prefix); };
    if (policy.IsExcluded(field.id)) {
        std::erase_if(details, isField);
    }
    for (std::string& detail : details) {
        if (isField(detail) && policy.IsAnonymised(field.id)) {
            detail.erase(0, field.prefix.size());
            CDataCollectionPolicy::AnonymiseValue(detail);
            detail.insert(0, field.prefix);
        }
    }
}

} // namespace

std::string InterfaceInfo::ToString() const {
    std::string text = "Interface UID: " + std::to_string(uid) + " Interface Index: " + std::to_string(index) +
                       " Interface Type: " + std::to_string(type) + " Interface Order ID: " + std::to_string(orderId) +
                       " Interface Name: " + name + " Interface Detail List: ";
    for (const std::string& detail : details) {
        text.append(detail).append(" ");
    }
    return text;
}

uint32_t InterfaceInfo::GetSerializedSize() const {
    size_t size = kEmptyRecordSize + name.size() + mac.size();
    for (const std::string& detail : details) {
        size += sizeof(uint16_t) + detail.size();
    }
    return static_cast<uint32_t>(size);
}

LV_STATUSCODE InterfaceInfo::Serialize(std::span<uint8_t> buffer, uint32_t& size) const {
    if (buffer.empty()) {
        LOG_ERROR("Memory not allocated for buffer");
        return LV_INVALID_ARGUMENT;
    }
    size = GetSerializedSize();
    if (buffer.size() < size) {
        LOG_ERROR("Buffer not sufficient for serializing Interface Object");
        return LV_BUFFER_TOO_SMALL;
    }
    ByteWriter out(buffer);
    // The length field leaves out the header but counts the end marker: an interface named "en0"
    // without details or MAC takes 29 bytes and stores 20.
    out.WriteBytes(AsBytes(kMagic)).Write(kVersion).Write(size - kHeaderSize).Write(uid).Write(index).Write(type);
    WriteLengthPrefixedString(out, name);
    out.Write(static_cast<uint16_t>(details.size()));
    for (const std::string& detail : details) {
        WriteLengthPrefixedString(out, detail);
    }
    WriteLengthPrefixedString(out, mac);
    if (!out.Write(kEndMarker).Ok() || out.Written() != size) {
        LOG_ERROR("Interface object length sanity failed. Error in interface object serialization");
        return LV_UNEXPECTED;
    }
    return LV_SUCCESS;
}

LV_STATUSCODE InterfaceInfo::Deserialize(ByteView buffer) {
    if (buffer.empty()) {
        LOG_ERROR("Buffer sent was empty");
        return LV_EMPTY;
    }
    ByteReader frame(buffer);
    uint32_t length = 0;
    frame.Take(kHeaderSize - sizeof length);
    // Read runs before the argument of Take is evaluated, so Take gets the length just read. Bytes
    // after the record stay outside the body, whose last two bytes must therefore be the marker.
    const ByteView body = frame.Read(length).Take(length);

    // A record that is cut short has no body, and fails like one whose fields run over.
    uint16_t marker = 0;
    if (body.size() >= sizeof marker && ByteReader(body.last(sizeof marker)).Read(marker).Ok() &&
        marker != kEndMarker) {
        LOG_ERROR("Invalid interface object serialized buffer. No end marker found");
        return LV_UNEXPECTED;
    }
    ByteReader in(body);
    in.Read(uid).Read(index).Read(type);
    ReadLengthPrefixedString(in, name, kMaxText);
    uint16_t count = 0;
    // Testing Ok ends the loop at the first entry that fails, so a count of 65535 in a short body
    // does not add that many strings. Entries are appended to those the object already has.
    for (in.Read(count); count > 0 && in.Ok(); --count) {
        ReadLengthPrefixedString(in, details.emplace_back(), kMaxText);
    }
    ReadLengthPrefixedString(in, mac, kMaxText);
    if (!in.Ok()) {
        LOG_ERROR("Object deserialization failed");
        return LV_UNEXPECTED;
    }
    return LV_SUCCESS;
}

// Exclusion wins over masking. An excluded name or MAC becomes "-", while an empty MAC that would
// only be masked stays empty.
void InterfaceInfo::ApplyDataCollectionPolicy(const CDataCollectionPolicy& policy) {
    if (policy.IsExcluded(FID_INTERFACE_INDEX)) {
        index = 0;
    }
    if (policy.IsExcluded(FID_INTERFACE_NAME)) {
        name = "-";
    } else if (policy.IsAnonymised(FID_INTERFACE_NAME)) {
        CDataCollectionPolicy::AnonymiseValue(name);
    }
    if (policy.IsExcluded(FID_INTERFACE_MAC)) {
        mac = "-";
    } else if (policy.IsAnonymised(FID_INTERFACE_MAC) && !mac.empty()) {
        CDataCollectionPolicy::AnonymiseValue(mac);
    }
    if (policy.IsExcluded(FID_INTERFACE_TYPE)) {
        type = INTERFACE_TYPE_NONE;
    }
    for (const DetailField& field : kDetailFields) {
        applyToDetails(policy, field, details);
    }
}
