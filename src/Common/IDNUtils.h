#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Runtime/Status.h"

// Turns international host names from their ASCII-compatible form back into UTF-8. No state; any thread.
namespace IDNUtils {

// After a failure, `decoded` holds the labels before the one that failed.
LV_STATUSCODE DecodeIDN(std::string_view name, std::string& decoded);

// A label that does not begin with "xn--" is copied.
LV_STATUSCODE decodeIDNLabel(std::string_view label, std::string& decoded);

// In each of these, `count` receives how much of the output was filled.

// RFC 3492. Produces at most 256 code points, and does not validate them.
LV_STATUSCODE punycodeDecode(std::string_view text, std::span<char32_t> codePoints, size_t& count);
LV_STATUSCODE convert32BitToUTF8(std::u32string_view codePoints, std::span<char> bytes, size_t& count);
LV_STATUSCODE convert32BitToUTF16(std::u32string_view codePoints, std::span<char16_t> units, size_t& count);

} // namespace IDNUtils
