#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Runtime/ByteStream.h"

// A data record, by the element names of IANA and of packaging/ipfix-elements.xml.in. Texts are byte for byte what was
// sent, numbers and times are decimal, addresses are as inet_ntop writes them, and the UDID and hashes are hexadecimal.
struct IpfixRecord {
    bool IsInterface() const { return templateId == 266; }
    bool IsIdentity() const { return templateId == 269; }
    bool IsFlow() const { return templateId == 272 || templateId == 273; }

    // Both throw when the record has no such field.
    const std::string& operator[](const std::string& name) const;
    uint64_t Number(const std::string& name) const { return std::stoull((*this)[name]); }

    uint16_t templateId = 0;
    uint32_t sequenceNumber = 0;                     // Of its message.
    std::chrono::system_clock::time_point arrival{}; // Of its message, at a Collector.
    std::map<std::string, std::string> fields;
    std::map<std::string, std::vector<std::string>> lists;
};

std::ostream& operator<<(std::ostream& out, const IpfixRecord& record);

// Reads our messages with ipfixDump, a decoder that we did not write. Like any collector it remembers the templates and
// passes over what arrives before them.
class IpfixDecoder {
public:
    // The records in order. Throws when ipfixDump finds fault with anything but the sequence numbers, and when a string
    // is not UTF-8.
    std::vector<IpfixRecord> Decode(std::span<const Bytes> messages);

private:
    Bytes m_templates;
};

// Of the message's first set: 2 for the templates, else the template id of its records.
uint16_t FirstSetId(ByteView message);
