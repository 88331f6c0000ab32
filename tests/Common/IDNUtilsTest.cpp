/*
 * Checks Punycode decoding against samples from RFC 3492, then whole host names through the
 * decoder built on it, and last the conversion to UTF-16. Buffers are cut to the exact size, so
 * that a limit that is off by one shows up as a wrong status. Names that fail also pin down what
 * is left in the output and which inner step logged the fault.
 */
#include <gtest/gtest.h>

#include "Common/IDNUtils.h"
#include "support/Log.h"

namespace {

using namespace IDNUtils;

std::string repeated(const std::string& text, size_t times) {
    return times == 0 ? "" : text + repeated(text, times - 1);
}

TEST(IDNUtils, DecodesTheSamplesOfRfc3492) {
    const std::pair<std::string_view, std::u32string_view> samples[] = {
        {"ihqwcrb4cv8a8dqg056pqjye", U"他们为什么不说中文"},
        {"Proprostnemluvesky-uyb24dma41a", U"Pročprostěnemluvíčesky"},
        {"b1abfaaepdrnnbgefbaDotcwatmq2g4l", U"почемужеонинеговорятпорусски"},
        {"3B-ww4c5e180e575a65lsy2b", U"3年B組金八先生"},
        {"-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n", U"安室奈美恵-with-SUPER-MONKEYS"},
        {"-> $1.00 <--", U"-> $1.00 <-"},
    };
    for (const auto& [text, expected] : samples) {
        // One element short must be refused and the exact size accepted. For "-> $1.00 <--" that
        // is 11 code points out of 12 characters, since the last hyphen is the delimiter and is
        // dropped.
        std::u32string decoded(expected.size(), 0);
        size_t count = 0;
        EXPECT_EQ(punycodeDecode(text, std::span(decoded).subspan(1), count), LV_BUFFER_TOO_SMALL) << text;
        EXPECT_EQ(punycodeDecode(text, decoded, count), LV_SUCCESS) << text;
        EXPECT_TRUE(decoded.substr(0, count) == expected) << text;
    }
}

TEST(IDNUtils, DecodesNamesUpToTheFirstFault) {
    const auto logged = [](const char* step, LV_STATUSCODE status) {
        return std::string("IDNUtils::") + step + " failed [" + std::to_string(static_cast<uint32_t>(status)) + "]";
    };
    const std::string label(63, 'a');
    // Three labels of 63 with their dots and one of 61 make 3 * 64 + 61 = 253 characters, the
    // longest name accepted; one more is refused with nothing decoded.
    const std::string longest = repeated(label + ".", 3) + std::string(61, 'a');
    // Each label of 37 characters decodes to 31 two-byte letters. Five of them with dots are 190
    // characters, within the limit for the input, but at 63 bytes apiece only four fit the output,
    // which makes 252 bytes.
    const std::string expanding = "xn--9ca" + std::string(30, 'a') + ".";
    const std::tuple<std::string, LV_STATUSCODE, std::string, std::string> cases[] = {
        {"a.example", LV_SUCCESS, "a.example", ""},
        {"XN--bcher-kva.xn--e28h.xn--fiq.", LV_SUCCESS, "bücher.\U0001F600.中.", ""},
        {longest, LV_SUCCESS, longest, ""},
        {"", LV_INVALID_ARGUMENT, "", ""},
        {longest + "a", LV_TOO_LONG, "", ""},
        {"a." + label + "a", LV_TOO_LONG, "a.", ""},
        {repeated(expanding, 5), LV_TOO_LONG, repeated(repeated("é", 31) + ".", 4), ""},
        {"a..b", LV_FAILURE, "a.", logged("decodeIDNLabel", LV_INVALID_ARGUMENT)},
        {"xn--", LV_FAILURE, "", logged("decodeIDNLabel", LV_INVALID_ARGUMENT)},
        {"xn--bcher-kv", LV_FAILURE, "", logged("punycodeDecode", LV_INVALID_ARGUMENT)},
        {"xn--bcher-k_a", LV_FAILURE, "", logged("punycodeDecode", LV_INVALID_ARGUMENT)},
        {"xn--ü-kva", LV_FAILURE, "", logged("punycodeDecode", LV_INVALID_ARGUMENT)},
        {"xn--999999999999a", LV_FAILURE, "", logged("punycodeDecode", LV_OVERFLOW)},
        {"xn--ib9b", LV_FAILURE, "", logged("convert32BitToUTF8", LV_INVALID_ARGUMENT)},
        {"xn--9ca" + std::string(31, 'a'), LV_FAILURE, "", logged("convert32BitToUTF8", LV_BUFFER_TOO_SMALL)},
    };
    for (const auto& [name, status, expected, line] : cases) {
        const LogCapture log;
        // A previous value must not survive, not even when the very first label fails.
        std::string decoded = "stale";
        EXPECT_EQ(DecodeIDN(name, decoded), status) << name;
        EXPECT_EQ(decoded, expected);
        EXPECT_TRUE(line.empty() ? log.Text().empty() : log.Has(line)) << name;
    }
}

TEST(IDNUtils, EncodesUtf16WithWholeSurrogatePairs) {
    // One unit for ü and a surrogate pair for U+1F600 fill the three units exactly; an a in front
    // makes four, and 0x110000 lies one past the last code point.
    std::u16string units(3, 0);
    size_t count = 0;
    EXPECT_EQ(convert32BitToUTF16(U"ü\U0001F600", units, count), LV_SUCCESS);
    EXPECT_TRUE(units.substr(0, count) == u"ü\U0001F600");
    EXPECT_EQ(convert32BitToUTF16(U"aü\U0001F600", units, count), LV_TOO_LONG);
    EXPECT_EQ(convert32BitToUTF16(std::u32string(1, 0x110000), units, count), LV_INVALID_ARGUMENT);
}

} // namespace
