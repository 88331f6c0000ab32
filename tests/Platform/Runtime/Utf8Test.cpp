#include <gtest/gtest.h>

#include "Platform/Runtime/Utf8.h"

namespace {

// U+FFFD
const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, EachMaximalSubpartOfAnIllFormedSequenceBecomesOneReplacement) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // The smallest and largest of each form, a surrogate's neighbours and U+FFFD itself are well-formed.
        {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
         "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
        {"caf\xE9", "caf" + R},
        {"\xFF\xFE", R + R},
        {"\x80\xBF", R + R}, // Continuations alone.
        {"\xC0\xAF", R + R}, // Overlong forms of "/".
        {"\xE0\x80\xAF", R + R + R},
        {"\xF0\x80\x80\xAF", R + R + R + R},
        {"\xC1\xBF", R + R},
        {"\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R}, // Surrogates.
        {"\xF4\x90\x80\x80", R + R + R + R},                 // Above U+10FFFF.
        {"\xF5\x80\x80\x80", R + R + R + R},
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
        {"\xE2\x82", R},                                          // Cut short at the end,
        {"\xE2\x82z", R + "z"},                                   // before another character,
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"}, // and before another sequence.
        {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
        // Unicode's own example of the practice.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ValidUtf8(text), expected) << testing::PrintToString(text);
        EXPECT_EQ(IsValidUtf8(text), text == expected) << testing::PrintToString(text);
    }
}

TEST(Utf8, ReadsTheCodePointOfAWellFormedSequence) {
    const std::pair<std::string, char32_t> cases[] = {
        {"a", 'a'},
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xC2\x9F", 0x9F},
        {"\xC3\xA9z", 0xE9},
        {"\xE2\x80\xA8", 0x2028},
        {"\xEF\xBF\xBD", 0xFFFD},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& [text, codePoint] : cases) {
        const Utf8Sequence first = FirstUtf8Sequence(text);
        EXPECT_TRUE(first.wellFormed) << testing::PrintToString(text);
        EXPECT_EQ(first.codePoint, codePoint) << testing::PrintToString(text);
        EXPECT_EQ(first.size, text.size() - (text.ends_with('z') ? 1 : 0)) << testing::PrintToString(text);
    }
    EXPECT_EQ(FirstUtf8Sequence("").size, 0U);
}

TEST(Utf8, CutsBeforeACharacterThatWouldNotFitWhole) {
    const struct {
        std::string text;
        size_t size;
        std::string expected;
    } cases[] = {
        {"abc", 10, "abc"},
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"ab\xC3\xA9", 3, "ab"},
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC", 3, "a"},
        {"a\xE2\x82\xAC", 2, "a"},
        {"a\xF0\x9F\x98\x80", 4, "a"},
        {"a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
        // What is ill-formed has no characters to keep whole.
        {"a\xE9\xE9", 2, "a\xE9"},
        {"a\xE2\x82z", 2, "a\xE2"},
        {"a\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
    };
    for (const auto& [text, size, expected] : cases) {
        EXPECT_EQ(CutUtf8(text, size), expected) << testing::PrintToString(text) << " at " << size;
    }
}

} // namespace
