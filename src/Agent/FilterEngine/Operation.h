#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Runtime/Status.h"
#include "Platform/Runtime/Utils.h"

class PYXFlowObject;

// The whole text as a decimal number. LV_INVALID_ARGUMENT leaves `number` alone.
LV_STATUSCODE StringToUInt16(std::string_view text, uint16_t& number);

bool HasWildcard(std::string_view value);

// To lower case, ASCII letters only.
void FoldCase(std::string& text);

// Nothing when a rule's "Field" is no number; such a test never holds, in either sense.
using FilterField = std::optional<uint32_t>;

// One test of a filter rule. It never changes, so any thread may evaluate it.
class Operation {
public:
    virtual ~Operation() = default;

    // LV_SUCCESS when the test holds.
    virtual LV_STATUSCODE Evaluate(const PYXFlowObject& flow) const = 0;

protected:
    Operation(FilterField field, std::string value) : m_field(field), m_value(std::move(value)) {}

    const FilterField m_field;
    const std::string m_value;
};

// Compares the field's text with the value, which is a pattern if it has a wildcard and the field is a text field.
class EqualityOperation : public Operation {
public:
    LV_STATUSCODE Evaluate(const PYXFlowObject& flow) const override;

protected:
    // With `ignoreCase`, the value is already in lower case.
    EqualityOperation(FilterField field, std::string value, bool isEquals, bool ignoreCase);

    LV_STATUSCODE verdict(bool matched) const { return matched == m_isEquals ? LV_SUCCESS : LV_FAILURE; }

private:
    const bool m_isEquals;
    const bool m_ignoreCase;
    const bool m_hasWildcard;
};

class EqualsOperation final : public EqualityOperation {
public:
    EqualsOperation(FilterField field, std::string value, bool ignoreCase)
        : EqualityOperation(field, std::move(value), true, ignoreCase) {}
};

class NotEqualsOperation final : public EqualityOperation {
public:
    NotEqualsOperation(FilterField field, std::string value, bool ignoreCase)
        : EqualityOperation(field, std::move(value), false, ignoreCase) {}
};

// Compares an address with "network/length". Any other value is compared as text.
class IPOperation final : public EqualityOperation {
public:
    IPOperation(uint32_t field, const std::string& value, bool isEquals);

    LV_STATUSCODE Evaluate(const PYXFlowObject& flow) const override;

private:
    const uint32_t m_addressField;
    std::optional<LVRuntime::Utils::IpAddress> m_network;
    uint8_t m_prefixLength = 0;
};
