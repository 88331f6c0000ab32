#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 in texts whose bytes anybody may have chosen: file names, command lines, host names. A well-formed sequence
// is one of the forms that Unicode allows, so an overlong form, a surrogate or a code point above U+10FFFF is
// ill-formed. What is ill-formed is read as maximal subparts, as Unicode recommends: each is the longest start of a
// well-formed sequence found there, or else one byte. No state; any thread.

struct Utf8Sequence {
    size_t size = 0; // At least 1 for a text that is not empty.
    bool wellFormed = false;
    char32_t codePoint = 0; // Of a well-formed sequence only.
};

// The sequence or maximal subpart at the start of `text`; a size of 0 only for an empty text.
Utf8Sequence FirstUtf8Sequence(std::string_view text);

bool IsValidUtf8(std::string_view text);

// With U+FFFD in place of each maximal subpart of what is ill-formed; the rest is kept byte for byte.
std::string ValidUtf8(std::string_view text);

// The longest start of `text` of at most `size` bytes that does not end inside a well-formed sequence.
std::string_view CutUtf8(std::string_view text, size_t size);
