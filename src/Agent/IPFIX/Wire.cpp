#include "Agent/IPFIX/Wire.h"

#include "Agent/PYXFlowObject.h"
#include "Common/FieldIds.h"
#include "Platform/Runtime/BuildSettings.h"
#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utf8.h"

namespace {

constexpr uint8_t kLongLengthFollows = 255;
constexpr uint8_t kSemanticAllOf = 3;

LV_STATUSCODE packWhole(ByteWriter& out, std::unsigned_integral auto... numbers) {
    ByteWriter whole(out.Reserve((sizeof numbers + ...)));
    PACK(whole, numbers...);
    return StatusOf(out);
}

void packLongLength(ByteWriter& out, size_t length) {
    if (length > UINT16_MAX) {
        out.Fail();
    }
    PACK(out, kLongLengthFollows, static_cast<uint16_t>(length));
}

bool isHexDigit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
}

int digitValue(char digit) {
    return digit <= '9' ? digit - '0' : digit - 'a' + 10;
}

} // namespace

LV_STATUSCODE CIPFIXFieldSpecifierIANA::Serialize(ByteWriter& out) const {
    return packWhole(out, m_elementId, m_length);
}

LV_STATUSCODE CIPFIXFieldSpecifierKAVEX::Serialize(ByteWriter& out) const {
    return packWhole(out, m_elementId, m_length, m_enterpriseNumber);
}

LV_STATUSCODE IPFIX_PCKT_HDR::Serialize(ByteWriter& out) const {
    return packWhole(out, m_version, m_length, m_exportTime, m_sequenceNumber, m_domainId);
}

LV_STATUSCODE IPFIX_SET_HEADER::Serialize(ByteWriter& out) const {
    return packWhole(out, m_setId, m_length);
}

LV_STATUSCODE IPFIX_TEMPLATE_HEADER::Serialize(ByteWriter& out) const {
    return packWhole(out, m_templateId, m_fieldCount);
}

void PACK(ByteWriter& out, const IPFIX_BASIC_LIST& list) {
    PACK(out, kSemanticAllOf);
    CIPFIXFieldSpecifierKAVEX(list.elementId, list.elementLength, BuildSettings::kEnterpriseNumber).Serialize(out);
    for (const std::string& element : list.elements) {
        if (list.elementId == FID_TEXT_ITEM) {
            PackText(out, element);
        } else if (list.elementLength == kVariableLength) {
            PackVariableLength(out, element);
        } else {
            PackFixedLength(out, element, list.elementLength);
        }
    }
}

// Even a short list has the long form of length, which collectors may rely on.
void PackListField(ByteWriter& out, const IPFIX_BASIC_LIST& list) {
    ByteWriter length(out.Reserve(sizeof kLongLengthFollows + sizeof(uint16_t)));
    const size_t start = out.Written();
    PACK(out, list);
    packLongLength(length, out.Written() - start);
    if (!length.Ok()) {
        out.Fail();
    }
}

void PackVariableLength(ByteWriter& out, std::string_view bytes) {
    if (bytes.size() < kLongLengthFollows) {
        PACK(out, static_cast<uint8_t>(bytes.size()));
    } else {
        packLongLength(out, bytes.size());
    }
    PACK(out, bytes);
}

// A replacement can triple a text. Where that would take it past the length to which a record cuts paths and
// arguments, it is cut there, at a character, so that texts that another user chose take no more room than valid ones
// could, and their record still fits a message.
void PackText(ByteWriter& out, std::string_view text) {
    if (IsValidUtf8(text)) {
        PackVariableLength(out, text);
    } else {
        const std::string valid = ValidUtf8(text);
        PackVariableLength(out, CutUtf8(valid, std::max(text.size(), PYXFlowObject::kMaxText)));
    }
}

void PackFixedLength(ByteWriter& out, std::string_view bytes, size_t length) {
    if (bytes.size() == length) {
        PACK(out, bytes);
    } else {
        const std::span<uint8_t> field = out.Reserve(length);
        std::fill(field.begin(), field.end(), 0);
    }
}

LV_STATUSCODE StringToHexArray(ByteWriter& out, std::string_view digits) {
    if (digits.size() / 2 > out.Room()) {
        out.Fail();
        return LV_BUFFER_TOO_SMALL;
    }
    if (!std::all_of(digits.begin(), digits.end(), isHexDigit)) {
        LOG_INFO("Passed string was not a valid hex string");
        return LV_FAILURE;
    }
    for (uint8_t& byte : out.Reserve(digits.size() % 2 == 0 ? digits.size() / 2 : 0)) {
        byte = digitValue(digits[0]) << 4 | digitValue(digits[1]);
        digits.remove_prefix(2);
    }
    return StatusOf(out);
}

void PackUdid(ByteWriter& out, std::string_view udid) {
    if (udid.size() != kInvalidUdid.size() || StringToHexArray(out, udid) == LV_FAILURE) {
        StringToHexArray(out, kInvalidUdid);
    }
}
