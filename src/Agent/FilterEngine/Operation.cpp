#include "Agent/FilterEngine/Operation.h"

#include <algorithm>
#include <charconv>

#include "Agent/PYXFlowObject.h"

LV_STATUSCODE StringToUInt16(std::string_view text, uint16_t& number) {
    uint16_t converted = 0;
    const char* const end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, converted);
    if (result.ec != std::errc() || result.ptr != end) {
        return LV_INVALID_ARGUMENT;
    }
    number = converted;
    return LV_SUCCESS;
}

bool HasWildcard(std::string_view value) {
    return value.find_first_of("*?") != std::string_view::npos;
}

void FoldCase(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char letter) { return letter >= 'A' && letter <= 'Z' ? letter + ('a' - 'A') : letter; });
}

EqualityOperation::EqualityOperation(FilterField field, std::string value, bool isEquals, bool ignoreCase)
    : Operation(field, std::move(value)),
      m_isEquals(isEquals),
      m_ignoreCase(ignoreCase),
      m_hasWildcard(HasWildcard(m_value)) {}

LV_STATUSCODE EqualityOperation::Evaluate(const PYXFlowObject& flow) const {
    if (!m_field) {
        return LV_INVALID_ARGUMENT;
    }
    bool isText = false;
    std::string text = flow.GetFieldText(*m_field, isText);
    if (m_ignoreCase) {
        FoldCase(text);
    }
    return verdict(isText && m_hasWildcard ? LVRuntime::Utils::MatchPattern(text, m_value) : text == m_value);
}

IPOperation::IPOperation(uint32_t field, const std::string& value, bool isEquals)
    : EqualityOperation(field, value, isEquals, false), m_addressField(field) {
    const size_t slash = value.find('/');
    if (uint16_t length = 0;
        slash != std::string::npos && StringToUInt16(value.substr(slash + 1), length) == LV_SUCCESS) {
        m_network = LVRuntime::Utils::ParseIpAddress(value.substr(0, slash));
        m_prefixLength = static_cast<uint8_t>(length);
    }
}

LV_STATUSCODE IPOperation::Evaluate(const PYXFlowObject& flow) const {
    if (!m_network) {
        return EqualityOperation::Evaluate(flow);
    }
    bool isText = false;
    const auto address = LVRuntime::Utils::ParseIpAddress(flow.GetFieldText(m_addressField, isText));
    if (!address) {
        return LV_INVALID_ARGUMENT;
    }
    return verdict(LVRuntime::Utils::IsCIDRMatch(*address, *m_network, m_prefixLength));
}
