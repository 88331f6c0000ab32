#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>

#include "Platform/Runtime/Logger.h"

// For the code that interprets the profile's values. Keywords are compared without case; nothing is ever trimmed.

// What is wrong with a value is logged under one function name, whichever step finds it.
#define LOG_VALUE(level, ...) ILogger::Log(level, "SetElementValue", __FILE__, __LINE__, __VA_ARGS__)

inline bool IsTrue(const std::string& value) {
    return boost::iequals(value, "true");
}

// The keywords stand in the order of the enumerators.
template <typename Enum, size_t Count>
std::optional<Enum> FindKeyword(const std::array<std::string_view, Count>& keywords, std::string_view value) {
    for (size_t index = 0; index < Count; ++index) {
        if (boost::iequals(keywords[index], value)) {
            return static_cast<Enum>(index);
        }
    }
    return std::nullopt;
}
