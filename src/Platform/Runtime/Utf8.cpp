#include "Platform/Runtime/Utf8.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The well-formed sequences of more than one byte, by their first byte. Only the second byte has a narrower range
// than 0x80 to 0xBF, which is what keeps out overlong forms, surrogates and what lies above U+10FFFF.
struct Form {
    uint8_t firstLow;
    uint8_t firstHigh;
    uint8_t size;
    uint8_t secondLow;
    uint8_t secondHigh;
};
constexpr Form kForms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

constexpr uint8_t kContinuationLow = 0x80;
constexpr uint8_t kContinuationHigh = 0xBF;

const Form* formOf(uint8_t first) {
    for (const Form& form : kForms) {
        if (first >= form.firstLow && first <= form.firstHigh) {
            return &form;
        }
    }
    return nullptr;
}

// Most texts are all ASCII, which this passes over eight bytes at a time.
size_t asciiPrefix(std::string_view text) {
    constexpr uint64_t kHighBits = 0x8080808080808080;
    size_t size = 0;
    for (uint64_t word = 0; text.size() - size >= sizeof word; size += sizeof word) {
        std::memcpy(&word, text.data() + size, sizeof word);
        if ((word & kHighBits) != 0) {
            break;
        }
    }
    while (size < text.size() && static_cast<uint8_t>(text[size]) < kContinuationLow) {
        ++size;
    }
    return size;
}

} // namespace

Utf8Sequence FirstUtf8Sequence(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto first = static_cast<uint8_t>(text[0]);
    if (first < kContinuationLow) {
        return {1, true, first};
    }
    const Form* form = formOf(first);
    if (form == nullptr) {
        return {1, false, 0};
    }
    char32_t codePoint = first & (0xFF >> (form->size + 1));
    for (size_t at = 1; at < form->size; ++at) {
        const uint8_t low = at == 1 ? form->secondLow : kContinuationLow;
        const uint8_t high = at == 1 ? form->secondHigh : kContinuationHigh;
        const bool cutShort = at == text.size();
        const auto byte = cutShort ? uint8_t{0} : static_cast<uint8_t>(text[at]);
        if (cutShort || byte < low || byte > high) {
            return {at, false, 0};
        }
        codePoint = codePoint << 6 | (byte & 0x3F);
    }
    return {form->size, true, codePoint};
}

bool IsValidUtf8(std::string_view text) {
    for (;;) {
        text.remove_prefix(asciiPrefix(text));
        const Utf8Sequence next = FirstUtf8Sequence(text);
        if (!next.wellFormed) {
            return text.empty();
        }
        text.remove_prefix(next.size);
    }
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence next = FirstUtf8Sequence(text);
        valid += next.wellFormed ? text.substr(0, next.size) : kReplacement;
        text.remove_prefix(next.size);
    }
    return valid;
}

// A byte that can begin a sequence never continues one, so the last such byte before the cut tells where the sequence
// around the cut began.
std::string_view CutUtf8(std::string_view text, size_t size) {
    if (size >= text.size()) {
        return text;
    }
    for (size_t start = size; start > 0 && size - start < 3;) {
        const auto byte = static_cast<uint8_t>(text[--start]);
        if (byte < kContinuationLow || byte > kContinuationHigh) {
            const Utf8Sequence around = FirstUtf8Sequence(text.substr(start));
            return text.substr(0, around.wellFormed && start + around.size > size ? start : size);
        }
    }
    return text.substr(0, size);
}
