/*
 * Feeds the DNS parsers both the raw input and a sound answer altered by it, and aborts if an
 * accepted answer's name differs from the question's or exceeds 255 bytes.
 */
#include "Fuzzer.h"
#include "Platform/FlowCollector/DnsAnswer.h"

using namespace std::string_view_literals;

namespace {

// a.example is an alias of b.example, which has the address 192.0.2.2.
constexpr std::string_view kAnswer =
    "\0\1\201\200\0\1\0\2\0\0\0\0"
    "\1a\7example\0\0\1\0\1"
    "\300\14\0\5\0\1\0\0\0\1\0\4\1b\300\16"
    "\300\47\0\1\0\1\0\0\0\1\0\4\300\0\2\2"sv;

void parse(ByteView message) {
    const std::string question = DnsQuestionName(message);
    const std::optional<DnsAnswer> answer = ParseDnsAnswer(message);
    Require(!answer || (answer->name == question && question.size() <= 255));
}

} // namespace

void Fuzz(ByteView input) {
    // Static, so the sample is checked on the first run only; the damaged copies are useful only
    // while it parses.
    [[maybe_unused]] static const bool sampleIsSound = (Require(ParseDnsAnswer(AsBytes(kAnswer)).has_value()), true);
    parse(input);
    parse(Damage(AsBytes(kAnswer), input));
}
