/*
 * Turns domain names with Punycode labels into UTF-8. DecodeIDN cuts the name at its dots and
 * hands the encoded labels to decodeIDNLabel, which goes by way of punycodeDecode to code points
 * and by convert32BitToUTF8 to bytes, in fixed arrays on the stack. Errors of these inner steps
 * are logged with their own status and reach the caller as LV_FAILURE. No state is kept between
 * calls.
 */
#include "Common/IDNUtils.h"

#include <strings.h>

#include <algorithm>
#include <array>

#include "Platform/Runtime/Logger.h"

namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxPunycode = 62;
constexpr size_t kMaxCodePoints = 256;
constexpr std::string_view kPunycodePrefix = "xn--";

// RFC 3492, section 5.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;

// kBase for a character that is no digit.
uint32_t digitValue(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0' + 26;
    }
    // Setting this bit makes capitals small, so `A` and `a` are both 0; `z` is 25 and `0` is 26.
    const char lower = static_cast<char>(character | 0x20);
    return lower >= 'a' && lower <= 'z' ? lower - 'a' : kBase;
}

// Sets the thresholds for the next integer from the size of the last one: larger deltas give a
// larger bias, and so more digits with a low threshold. A first delta of 745 with 6 points becomes
// 745 / 700 = 1, then 1 + 1 / 6 = 1, and the bias 36 * 1 / 39 = 0.
uint32_t adaptBias(uint32_t delta, uint32_t points, bool first) {
    delta /= first ? kDamp : 2;
    delta += delta / points;
    uint32_t k = 0;
    for (; delta > (kBase - kTMin) * kTMax / 2; k += kBase) {
        delta /= kBase - kTMin;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Takes one variable-length integer off the text and adds it to `sum`.
LV_STATUSCODE addDelta(std::string_view& text, uint32_t bias, uint32_t& sum) {
    uint32_t weight = 1;
    for (uint32_t k = kBase;; k += kBase) {
        // Text that ends in the middle of an integer is refused in the same way as a character
        // that is no digit.
        const uint32_t digit = text.empty() ? kBase : digitValue(text.front());
        if (digit == kBase) {
            return LV_INVALID_ARGUMENT;
        }
        text.remove_prefix(1);
        // Divides instead of multiplying, so that the test itself cannot overflow.
        if (digit > (UINT32_MAX - sum) / weight) {
            return LV_OVERFLOW;
        }
        sum += digit * weight;
        // A digit below the threshold is the last one. With bias 72, `kva` has the digits 10, 21
        // and 0 and the thresholds 1, 1 and 26: 10 + 21 * 35 + 0 = 745.
        const uint32_t threshold = k <= bias ? kTMin : std::min(k - bias, kTMax);
        if (digit < threshold) {
            return LV_SUCCESS;
        }
        if (weight > UINT32_MAX / (kBase - threshold)) {
            return LV_OVERFLOW;
        }
        weight *= kBase - threshold;
    }
}

// Each delta gives a code point and its place among the `count` that are there already.
LV_STATUSCODE insertDeltas(std::string_view deltas, std::span<char32_t> codePoints, size_t& count) {
    // Carried from one delta to the next and only ever raised, so code points are inserted in
    // ascending order.
    uint32_t codePoint = kInitialN;
    uint32_t bias = kInitialBias;
    for (uint32_t place = 0; !deltas.empty(); ++place) {
        const uint32_t previous = place;
        if (const LV_STATUSCODE status = addDelta(deltas, bias, place); status != LV_SUCCESS) {
            return status;
        }
        // With `count` code points there are `count` + 1 gaps, the one at the end included.
        const auto places = static_cast<uint32_t>(count + 1);
        // From the second round on `place` has been stepped past an insertion and is at least 1,
        // so a `previous` of 0 marks just the first delta.
        bias = adaptBias(place - previous, places, previous == 0);
        if (place / places > UINT32_MAX - codePoint) {
            return LV_OVERFLOW;
        }
        // Each full round through the gaps raises the code point by one; the remainder is the gap.
        // After `bcher`, 745 / 6 = 124 gives 128 + 124 = 0xFC, and the remainder 1 puts it behind
        // the `b`.
        codePoint += place / places;
        place %= places;
        // Must precede the shift, which writes one element past the `count` in use.
        if (count == codePoints.size()) {
            return LV_BUFFER_TOO_SMALL;
        }
        std::shift_right(codePoints.begin() + place, codePoints.begin() + places, 1);
        codePoints[place] = codePoint;
        ++count;
    }
    return LV_SUCCESS;
}

bool isScalarValue(char32_t codePoint) {
    // Surrogates and values above 0x10FFFF get this far, since insertDeltas checks only for 32-bit
    // overflow.
    return codePoint < 0xD800 || (codePoint > 0xDFFF && codePoint <= 0x10FFFF);
}

// The encoders return the units used, or 0 when there is no room.
size_t encodeUtf8(char32_t codePoint, std::span<char> room) {
    constexpr std::array<uint8_t, 4> kLeadBits{0x00, 0xC0, 0xE0, 0xF0};
    const size_t trailing = (codePoint >= 0x80) + (codePoint >= 0x800) + (codePoint >= 0x10000);
    if (trailing >= room.size()) {
        return 0;
    }
    // Fills from the last byte back, six bits each, which leaves the bits for the lead byte: 0xFC
    // gives 0xBC, then 0xC0 | 3 = 0xC3.
    for (size_t i = trailing; i > 0; --i, codePoint >>= 6) {
        room[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    room[0] = static_cast<char>(kLeadBits[trailing] | codePoint);
    return trailing + 1;
}

size_t encodeUtf16(char32_t codePoint, std::span<char16_t> room) {
    const size_t length = codePoint < 0x10000 ? 1 : 2;
    if (length > room.size()) {
        return 0;
    }
    if (length == 1) {
        room[0] = static_cast<char16_t>(codePoint);
    } else {
        // The shift binds tighter than the `|`. 0x1F600 gives 0xD83D and 0xDE00; the low half
        // needs no subtraction, as 0x10000 has no bits there.
        room[0] = static_cast<char16_t>(0xD800 | (codePoint - 0x10000) >> 10);
        room[1] = static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
    }
    return length;
}

// On an error `count` covers the units written before it. `whenFull` lets each caller have its own
// status for a full buffer.
LV_STATUSCODE encodeAll(std::u32string_view codePoints, auto output, size_t& count, auto encode,
                        LV_STATUSCODE whenFull) {
    count = 0;
    if (codePoints.empty() || output.empty()) {
        return LV_INVALID_ARGUMENT;
    }
    for (const char32_t codePoint : codePoints) {
        if (!isScalarValue(codePoint)) {
            return LV_INVALID_ARGUMENT;
        }
        const size_t used = encode(codePoint, output.subspan(count));
        if (used == 0) {
            return whenFull;
        }
        count += used;
    }
    return LV_SUCCESS;
}

bool isPunycode(std::string_view label) {
    // The size is tested first because a view need not end in a null, and strncasecmp could read
    // past it.
    return label.size() >= kPunycodePrefix.size() &&
           strncasecmp(label.data(), kPunycodePrefix.data(), kPunycodePrefix.size()) == 0;
}

} // namespace

namespace IDNUtils {

LV_STATUSCODE DecodeIDN(std::string_view name, std::string& decoded) {
    decoded.clear();
    if (name.empty() || name.size() > kMaxName) {
        return name.empty() ? LV_INVALID_ARGUMENT : LV_TOO_LONG;
    }
    decoded.reserve(name.size());
    std::string label;
    while (!name.empty()) {
        // Without a further dot, find gives npos and the label is the rest of the name.
        const size_t length = std::min(name.find('.'), name.size());
        if (length > kMaxLabel) {
            return LV_TOO_LONG;
        }
        // Most labels are plain ASCII and stay as they are, so they are not copied on the way.
        std::string_view part = name.substr(0, length);
        // An empty label goes along to be refused, so `a..b` fails. `a.` passes, because the loop
        // ends once its dot is taken.
        if (part.empty() || isPunycode(part)) {
            if (const LV_STATUSCODE status = decodeIDNLabel(part, label); status != LV_SUCCESS) {
                LOG_ERROR("IDNUtils::decodeIDNLabel failed [%u]", status);
                return LV_FAILURE;
            }
            part = label;
        }
        // Checked again since decoding can lengthen a name. After an error `decoded` may hold the
        // labels done so far.
        if (decoded.size() + part.size() > kMaxName) {
            return LV_TOO_LONG;
        }
        const std::string_view dot = name.substr(length, 1);
        decoded.append(part).append(dot);
        name.remove_prefix(length + dot.size());
    }
    return LV_SUCCESS;
}

LV_STATUSCODE decodeIDNLabel(std::string_view label, std::string& decoded) {
    decoded.clear();
    if (!isPunycode(label)) {
        decoded = label;
        return label.empty() ? LV_INVALID_ARGUMENT : LV_SUCCESS;
    }
    label.remove_prefix(kPunycodePrefix.size());
    if (label.empty() || label.size() > kMaxPunycode) {
        return LV_INVALID_ARGUMENT;
    }
    // Cannot run out: each of the at most 62 characters yields at most one code point.
    std::array<char32_t, kMaxLabel> codePoints{};
    size_t count = 0;
    if (const LV_STATUSCODE status = punycodeDecode(label, codePoints, count); status != LV_SUCCESS) {
        LOG_ERROR("IDNUtils::punycodeDecode failed [%u]", status);
        return LV_FAILURE;
    }
    // Limits the label in bytes as well: 22 code points of three bytes each need 66 and are
    // refused.
    std::array<char, kMaxLabel> bytes{};
    size_t size = 0;
    if (const LV_STATUSCODE status = convert32BitToUTF8({codePoints.data(), count}, bytes, size);
        status != LV_SUCCESS) {
        LOG_ERROR("IDNUtils::convert32BitToUTF8 failed [%u]", status);
        return LV_FAILURE;
    }
    decoded.assign(bytes.data(), size);
    return LV_SUCCESS;
}

LV_STATUSCODE punycodeDecode(std::string_view text, std::span<char32_t> codePoints, size_t& count) {
    count = 0;
    codePoints = codePoints.first(std::min(codePoints.size(), kMaxCodePoints));
    // The last hyphen divides, as the plain part may have hyphens of its own: `bcher-kva` gives
    // `bcher` and the deltas `kva`.
    const size_t delimiter = text.rfind('-');
    const std::string_view basic = text.substr(0, delimiter == std::string_view::npos ? 0 : delimiter);
    if (basic.size() > codePoints.size()) {
        return LV_BUFFER_TOO_SMALL;
    }
    for (const unsigned char character : basic) {
        if (character >= kInitialN) {
            return LV_INVALID_ARGUMENT;
        }
        codePoints[count++] = character;
    }
    // With no plain part the whole text is deltas, so a lone leading hyphen is refused there as no
    // digit.
    return insertDeltas(basic.empty() ? text : text.substr(delimiter + 1), codePoints, count);
}

LV_STATUSCODE convert32BitToUTF8(std::u32string_view codePoints, std::span<char> bytes, size_t& count) {
    return encodeAll(codePoints, bytes, count, encodeUtf8, LV_BUFFER_TOO_SMALL);
}

LV_STATUSCODE convert32BitToUTF16(std::u32string_view codePoints, std::span<char16_t> units, size_t& count) {
    return encodeAll(codePoints, units, count, encodeUtf16, LV_TOO_LONG);
}

} // namespace IDNUtils
