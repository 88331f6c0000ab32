#include "PhoneHome/Bencode.h"

#include <cerrno>
#include <cstdlib>

#include "Platform/Runtime/Logger.h"

namespace {

constexpr size_t kMaxNumberLength = 20;
constexpr int64_t kMaxStringLength = 512 * 1024;

std::string_view upToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// Leaves the "e" or ":" that ends the number in the stream.
CBencodeStream& operator>>(CBencodeStream& stream, int64_t& value) {
    std::string digits;
    while (digits.size() <= kMaxNumberLength && stream.Peek() != 'e' && stream.Peek() != ':' && stream.Good()) {
        digits += static_cast<char>(stream.Get());
    }
    char* end = nullptr;
    errno = 0;
    const int64_t number = std::strtoll(digits.c_str(), &end, 10);
    if (!stream.Good() || digits.size() > kMaxNumberLength || end == digits.c_str() || errno != 0) {
        LOG_ERROR("Failed to read integer value");
        stream.SetFail();
    } else {
        value = number;
    }
    return stream;
}

bool expectType(const CBencode& value, BENCODE_TYPE type) {
    if (value.GetType() != type) {
        LOG_ERROR(type == BENCODE_INTEGER ? "Bencode is not of type integer" : "Bencode is not of type string");
    }
    return value.GetType() == type;
}

} // namespace

bool GetStringFromStream(CBencodeStream& stream, std::string& text) {
    int64_t length = 0;
    if ((stream >> length).Good() && length >= 0 && length <= kMaxStringLength && stream.Get() == ':') {
        if (std::string bytes(length, '\0'); stream.Read(bytes)) {
            text = upToNul(bytes);
            return true;
        }
    }
    LOG_ERROR("Illegal bencode string");
    return false;
}

bool CBencode::Externalize(CBencodeStream& stream) const {
    if (m_type == BENCODE_INTEGER) {
        return stream.Write("i" + std::to_string(m_integer) + "e");
    }
    return m_type == BENCODE_STRING && stream.Write(std::to_string(m_string.size()) + ":" + m_string);
}

bool CBencode::Internalize(CBencodeStream& stream) {
    if (m_type != BENCODE_INTEGER) {
        return m_type == BENCODE_STRING && GetStringFromStream(stream, m_string);
    }
    if (stream.Get() != 'i') {
        LOG_ERROR("Failed to internalize integer type identifier");
        return false;
    }
    if (!(stream >> m_integer).Good()) {
        LOG_ERROR("Failed to internalize integer value");
        return false;
    }
    if (stream.Get() != 'e') {
        LOG_ERROR("Integer internalize failed");
        return false;
    }
    return true;
}

void CBencode::Reset() {
    m_integer = 0;
    m_string.clear();
}

bool CBencode::Add(int64_t delta) {
    if (m_type != BENCODE_INTEGER) {
        LOG_ERROR("Add function called for non-Integer bencode type");
        return false;
    }
    if (delta > 0 ? m_integer > INT64_MAX - delta : m_integer < INT64_MIN - delta) {
        LOG_ERROR("Add operation will cause integer overflow");
        return false;
    }
    m_integer += delta;
    return true;
}

bool CBencode::Set(int64_t value) {
    if (!expectType(*this, BENCODE_INTEGER)) {
        return false;
    }
    m_integer = value;
    return true;
}

bool CBencode::Set(std::string_view value) {
    if (!expectType(*this, BENCODE_STRING)) {
        return false;
    }
    m_string = upToNul(value);
    return true;
}

bool CBencode::Get(int64_t& value) const {
    if (!expectType(*this, BENCODE_INTEGER)) {
        return false;
    }
    value = m_integer;
    return true;
}

bool CBencode::Get(std::string& value) const {
    if (!expectType(*this, BENCODE_STRING)) {
        return false;
    }
    value = m_string;
    return true;
}

bool CBencode::equals(const CBencode& other) const {
    if (m_type != BENCODE_INTEGER && m_type != BENCODE_STRING) {
        LOG_ERROR("Unexpected Bencode type");
        return false;
    }
    return m_integer == other.m_integer && m_string == other.m_string;
}
