/*
 * Answers small questions about the build, files, paths, hexadecimal text, wildcard patterns and
 * IP addresses. Bad input or a failed lookup is reported through the return value, without
 * logging. ParseIpAddress yields the bytes and family that IsCIDRMatch compares, and MatchPattern
 * uses endOfCharacter to move by whole characters.
 */
#include "Platform/Runtime/Utils.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "Platform/Runtime/BuildSettings.h"

namespace {

// Skips the continuation bytes, 10xxxxxx in binary, after the byte at `start`, which must lie
// inside the text. For C3 A9 at 0 it gives 2.
size_t endOfCharacter(std::string_view text, size_t start) {
    size_t end = start + 1;
    while (end < text.size() && (text[end] & 0xC0) == 0x80) {
        ++end;
    }
    return end;
}

} // namespace

namespace LVRuntime::Utils {

std::string GetBuildVersion() {
    return BuildSettings::kVersion;
}

std::string GetBuildTag() {
    return BuildSettings::kTag;
}

uint32_t GetFileSize(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return kUnknownFileSize;
    }
    // Capped one below kUnknownFileSize, so a 5 GiB file gives 0xFFFFFFFE and is not taken for an
    // unreadable one.
    return static_cast<uint32_t>(std::min<int64_t>(status.st_size, kUnknownFileSize - 1));
}

bool GetAllUsersAppDataPath(std::string& directory) {
    constexpr const char* kDirectory = "/opt";
    struct stat status {};
    if (stat(kDirectory, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    directory = kDirectory;
    return true;
}

std::string ConcatenatePath(std::string_view first, std::string_view second, std::string_view separator) {
    // An empty `first` still gets the separator: "", "a" and "/" give "/a".
    return std::string(first).append(first.ends_with(separator) ? "" : separator).append(second);
}

std::string GetFileNameFromPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> GetFileNamesFromPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> names(paths.size());
    std::transform(paths.begin(), paths.end(), names.begin(), GetFileNameFromPath);
    return names;
}

std::string EncodeToHex(std::string_view bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string digits;
    digits.reserve(2 * bytes.size());
    // Unsigned, since a negative char from 0x80 up would give an index outside kDigits.
    for (const unsigned char byte : bytes) {
        digits += kDigits[byte >> 4];
        digits += kDigits[byte & 0xF];
    }
    return digits;
}

std::string EncodeHexToByte(std::string_view digits) {
    if (digits.size() % 2 != 0) {
        return {};
    }
    std::string bytes;
    for (; !digits.empty(); digits.remove_prefix(2)) {
        uint8_t byte = 0;
        const char* end = digits.data() + 2;
        // Parsing stops at the first character that is no digit, so "1g" ends one short of `end`
        // and is refused.
        if (std::from_chars(digits.data(), end, byte, 16).ptr != end) {
            return {};
        }
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// After a mismatch only the latest star takes more of the text: whatever an earlier one could take, it can too. That
// bounds the work by the product of the two lengths.
bool MatchPattern(std::string_view text, std::string_view pattern) {
    size_t inText = 0;
    size_t inPattern = 0;
    // 0 means no star yet, as the place after a star is at least 1. For "aXbXc" and "a*Xc", the
    // first X matches but b is not c, so the star takes X and then b, and the second X leads to
    // the match.
    size_t afterStar = 0;
    size_t takenByStar = 0;
    while (inText < text.size()) {
        const bool more = inPattern < pattern.size();
        if (more && pattern[inPattern] == '*') {
            afterStar = ++inPattern;
            takenByStar = inText;
        } else if (more && pattern[inPattern] == '?') {
            inText = endOfCharacter(text, inText);
            ++inPattern;
        } else if (more && pattern[inPattern] == text[inText]) {
            ++inText;
            ++inPattern;
        } else if (afterStar != 0) {
            inText = takenByStar = endOfCharacter(text, takenByStar);
            inPattern = afterStar;
        } else {
            return false;
        }
    }
    // Only stars may be left over, since they match nothing too: "ab" matches "ab**" but not
    // "ab?".
    return pattern.find_first_not_of('*', inPattern) == std::string_view::npos;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    IpAddress address{.isIPv6 = text.find(':') != std::string_view::npos};
    if (address.isIPv6) {
        text = text.substr(0, text.find('%'));
    }
    std::array<char, INET6_ADDRSTRLEN> terminated{};
    // A text too long for the buffer is copied only in part, and the differing count refuses it.
    // The last zero byte stays as the terminator that inet_pton needs.
    if (text.copy(terminated.data(), terminated.size() - 1) != text.size() ||
        inet_pton(address.isIPv6 ? AF_INET6 : AF_INET, terminated.data(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

bool IsCIDRMatch(const IpAddress& address, const IpAddress& network, uint32_t prefixLength) {
    if (address.isIPv6 != network.isIPv6 || prefixLength > (address.isIPv6 ? 128 : 32)) {
        return false;
    }
    const size_t wholeBytes = prefixLength / 8;
    const uint32_t oddBits = prefixLength % 8;
    return std::equal(address.bytes.begin(), address.bytes.begin() + wholeBytes, network.bytes.begin()) &&
           (oddBits == 0 || (address.bytes[wholeBytes] ^ network.bytes[wholeBytes]) >> (8 - oddBits) == 0);
}

} // namespace LVRuntime::Utils
