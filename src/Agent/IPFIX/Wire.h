#pragma once

#include <string>

#include "Platform/Runtime/ByteStream.h"
#include "Platform/Runtime/Status.h"

// The pieces of an IPFIX message (RFC 7011, with the lists of RFC 6313). What does not fit fails the writer, so a
// record is a plain list of fields with one StatusOf after it.

inline constexpr uint16_t kEnterpriseBit = 0x8000;
inline constexpr uint16_t kVariableLength = UINT16_MAX;
inline constexpr uint16_t kUdidSize = 20;
inline constexpr std::string_view kInvalidUdid = "ffffffffffffffffffffffffffffffffffffffff";

inline LV_STATUSCODE StatusOf(const ByteWriter& out) {
    return out.Ok() ? LV_SUCCESS : LV_BUFFER_TOO_SMALL;
}

// Something of a known size, which is written whole or not at all.
class ISerializable {
public:
    virtual ~ISerializable() = default;

    virtual LV_STATUSCODE Serialize(ByteWriter& out) const = 0;
};

// A field of a template.
class IInformationElement : public ISerializable {
protected:
    IInformationElement(uint16_t elementId, uint16_t length) : m_elementId(elementId), m_length(length) {}

    uint16_t m_elementId;
    uint16_t m_length;
};

class CIPFIXFieldSpecifierIANA final : public IInformationElement {
public:
    static constexpr size_t kSize = 4;

    CIPFIXFieldSpecifierIANA(uint16_t elementId, uint16_t length) : IInformationElement(elementId, length) {}

    LV_STATUSCODE Serialize(ByteWriter& out) const override;
};

class CIPFIXFieldSpecifierKAVEX final : public IInformationElement {
public:
    static constexpr size_t kSize = 8;

    CIPFIXFieldSpecifierKAVEX(uint16_t elementId, uint16_t length, uint32_t enterpriseNumber)
        : IInformationElement(elementId | kEnterpriseBit, length), m_enterpriseNumber(enterpriseNumber) {}

    LV_STATUSCODE Serialize(ByteWriter& out) const override;

private:
    uint32_t m_enterpriseNumber;
};

// The message header. Its length, like that of a set, includes the header.
class IPFIX_PCKT_HDR final : public ISerializable {
public:
    static constexpr size_t kSize = 16;

    IPFIX_PCKT_HDR(uint16_t length, uint32_t sequenceNumber, uint32_t domainId, uint32_t exportTime, uint16_t version)
        : m_version(version),
          m_length(length),
          m_exportTime(exportTime),
          m_sequenceNumber(sequenceNumber),
          m_domainId(domainId) {}

    LV_STATUSCODE Serialize(ByteWriter& out) const override;

private:
    uint16_t m_version;
    uint16_t m_length;
    uint32_t m_exportTime;
    uint32_t m_sequenceNumber;
    uint32_t m_domainId;
};

class IPFIX_SET_HEADER final : public ISerializable {
public:
    static constexpr size_t kSize = 4;

    IPFIX_SET_HEADER(uint16_t setId, uint16_t length) : m_setId(setId), m_length(length) {}

    LV_STATUSCODE Serialize(ByteWriter& out) const override;

private:
    uint16_t m_setId;
    uint16_t m_length;
};

class IPFIX_TEMPLATE_HEADER final : public ISerializable {
public:
    static constexpr size_t kSize = 4;

    IPFIX_TEMPLATE_HEADER(uint16_t templateId, uint16_t fieldCount)
        : m_templateId(templateId), m_fieldCount(fieldCount) {}

    LV_STATUSCODE Serialize(ByteWriter& out) const override;

private:
    uint16_t m_templateId;
    uint16_t m_fieldCount;
};

// A list of one of our own elements. Items of FID_TEXT_ITEM are strings.
struct IPFIX_BASIC_LIST {
    uint16_t elementId;
    uint16_t elementLength; // Or kVariableLength.
    std::span<const std::string> elements;
};

template <std::unsigned_integral... Numbers>
void PACK(ByteWriter& out, Numbers... numbers) {
    (out.WriteBigEndian(numbers), ...);
}

// The bytes alone.
inline void PACK(ByteWriter& out, std::string_view bytes) {
    out.WriteBytes(AsBytes(bytes));
}

// The contents of the list; PackListField makes a field of a record of them.
void PACK(ByteWriter& out, const IPFIX_BASIC_LIST& list);
void PackListField(ByteWriter& out, const IPFIX_BASIC_LIST& list);

void PackVariableLength(ByteWriter& out, std::string_view bytes);

// A string element, which collectors read as UTF-8 and may refuse with its whole message otherwise. Each ill-formed
// part of the text goes as U+FFFD, so a record sent at once and one replayed from the cache carry the same string; the
// record itself keeps the bytes as they came. A text that the replacements lengthen is cut at 1024 bytes, unless it
// was longer already.
void PackText(ByteWriter& out, std::string_view text);

// A value of any other length than the field's would shift all that follows, and is sent as zeros.
void PackFixedLength(ByteWriter& out, std::string_view bytes, size_t length);

// Writes the bytes that lower-case hexadecimal digits stand for. Any other character gives LV_FAILURE; that and an odd
// number of digits write nothing and leave the writer usable.
LV_STATUSCODE StringToHexArray(ByteWriter& out, std::string_view digits);

// Always kUdidSize bytes: those of kInvalidUdid for a text that is no UDID.
void PackUdid(ByteWriter& out, std::string_view udid);

// A set with the records that `packRecords` writes to `out`.
LV_STATUSCODE PackSet(ByteWriter& out, uint16_t setId, std::invocable auto packRecords) {
    const size_t start = out.Written();
    ByteWriter header(out.Reserve(IPFIX_SET_HEADER::kSize));
    packRecords();
    return out.Ok() ? IPFIX_SET_HEADER(setId, out.Written() - start).Serialize(header) : LV_BUFFER_TOO_SMALL;
}
