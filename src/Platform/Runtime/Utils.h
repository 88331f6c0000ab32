#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small services without state. Any thread.
namespace LVRuntime::Utils {

inline constexpr uint32_t kUnknownFileSize = 0xFFFFFFFF;

struct IpAddress {
    bool isIPv6 = false;
    std::array<uint8_t, 16> bytes{}; // Network byte order; IPv4 uses the first four.
};

std::string GetBuildVersion();
std::string GetBuildTag();

// kUnknownFileSize when it cannot be read. A file too large to count gives the largest size below that.
uint32_t GetFileSize(const std::string& path);

// False, with `directory` untouched, on a machine that has no such directory.
bool GetAllUsersAppDataPath(std::string& directory);

// Adds the separator unless `first` ends with it already.
std::string ConcatenatePath(std::string_view first, std::string_view second, std::string_view separator);

std::string GetFileNameFromPath(std::string_view path);
std::vector<std::string> GetFileNamesFromPaths(const std::vector<std::string>& paths);

// Two lower-case digits for each byte.
std::string EncodeToHex(std::string_view bytes);

// Takes digits of either case. Empty unless the whole text is pairs of digits.
std::string EncodeHexToByte(std::string_view digits);

// Whether the whole text matches, case included: "*" is any run of characters and "?" is one UTF-8 character.
bool MatchPattern(std::string_view text, std::string_view pattern);

// IPv6, whose scope suffix is ignored, or dotted IPv4.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// False across families, and for a prefix longer than the address.
bool IsCIDRMatch(const IpAddress& address, const IpAddress& network, uint32_t prefixLength);

} // namespace LVRuntime::Utils
