#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/ByteStream.h"

// An IPv6 address, or an IPv4 address in its IPv4-mapped form.
using ResolvedAddress = std::array<uint8_t, 16>;

struct DnsAnswer {
    std::string name; // The one asked for, in lower case and at most 255 characters long.
    std::vector<ResolvedAddress> addresses;
};

// The addresses that a DNS message gives for the name in its question, directly or through aliases. Nothing if it is
// malformed, truncated or no successful answer. Safe on any bytes.
std::optional<DnsAnswer> ParseDnsAnswer(ByteView message);

// The name in a message's first question, in lower case; empty if there is none. The rest may be missing.
std::string DnsQuestionName(ByteView message);
