#include "Common/PYXUtils.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "Platform/Runtime/Logger.h"
#include "Platform/Runtime/Utils.h"

using LVRuntime::Utils::IpAddress;
using LVRuntime::Utils::ParseIpAddress;

namespace {

constexpr const char* kNotAnOctet = "CPYXAgent::checkMulticast - could not cast IP to int.";

// Writes the same texts as the C library's inet_ntop, which calls sprintf for them and is too slow for every flow.
class AddressText {
public:
    std::string OfIPv4(const uint8_t* bytes) {
        for (size_t i = 0; i < 4; ++i) {
            append(i > 0 ? "." : "");
            appendNumber(bytes[i], 10);
        }
        return {m_text.data(), m_length};
    }

    std::string OfIPv6(const uint8_t* bytes) {
        std::array<uint16_t, 8> groups{};
        for (size_t i = 0; i < groups.size(); ++i) {
            groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        }
        const auto [start, length] = longestZeroRun(groups);
        if (length < 2) {
            appendGroups(groups);
            return {m_text.data(), m_length};
        }
        appendGroups(std::span(groups).first(start));
        append("::");
        if (start == 0 && (length == 6 || (length == 5 && groups[5] == 0xFFFF))) {
            append(length == 5 ? "ffff:" : "");
            return OfIPv4(bytes + 12);
        }
        appendGroups(std::span(groups).subspan(start + length));
        return {m_text.data(), m_length};
    }

private:
    // Start and length; the first of equally long runs.
    static std::pair<size_t, size_t> longestZeroRun(std::span<const uint16_t> groups) {
        std::pair<size_t, size_t> longest;
        size_t length = 0;
        for (size_t i = 0; i < groups.size(); ++i) {
            length = groups[i] == 0 ? length + 1 : 0;
            if (length > longest.second) {
                longest = {i + 1 - length, length};
            }
        }
        return longest;
    }

    void appendGroups(std::span<const uint16_t> groups) {
        for (size_t i = 0; i < groups.size(); ++i) {
            append(i > 0 ? ":" : "");
            appendNumber(groups[i], 16);
        }
    }

    void appendNumber(uint32_t number, int base) {
        char* text = m_text.data();
        m_length = std::to_chars(text + m_length, text + m_text.size(), number, base).ptr - text;
    }

    void append(std::string_view piece) { m_length += piece.copy(m_text.data() + m_length, piece.size()); }

    std::array<char, INET6_ADDRSTRLEN> m_text{};
    size_t m_length = 0;
};

std::string slotText(const APP_FLOW& flow, const FLOW_SOCKADDR& slot) {
    return PYXUtils::inet_ntop(flow.family, flow.family == kFamilyIPv4 ? &slot.ipv4[0] : &slot.ipv6[0]);
}

bool startsIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::optional<uint16_t> firstOctet(std::string_view address) {
    const std::string_view digits = address.substr(0, address.find('.'));
    uint16_t octet = 0;
    const auto [end, error] = std::from_chars(digits.begin(), digits.end(), octet);
    return error == std::errc() && end == digits.end() ? std::optional(octet) : std::nullopt;
}

bool isIPv4Mapped(const IpAddress& address) {
    constexpr IpAddress kMapped{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}};
    return LVRuntime::Utils::IsCIDRMatch(address, kMapped, 96);
}

} // namespace

namespace PYXUtils {

std::string GetDataDirectory() {
    return "/opt/kavex/wardline/PYX";
}

std::string GetDatabasePath() {
    return GetDataDirectory() + "/PYX.db";
}

std::string GetKeyFileName() {
    return "KConfig.dat";
}

std::string GetKeyFilePath() {
    return GetDataDirectory() + "/" + GetKeyFileName();
}

bool GetPhoneHomeFilePath(std::string& path) {
    std::string directory;
    if (!LVRuntime::Utils::GetAllUsersAppDataPath(directory)) {
        return false;
    }
    directory += "/kavex/wardline/UsagePulse/moduledata";
    path = LVRuntime::Utils::ConcatenatePath(directory, "PYXPhoneHome.upf", "/");
    return true;
}

LV_STATUSCODE CreatePYXDirectory() {
    const std::string directory = GetDataDirectory();
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_ERROR("Failed to create PYX Directory %s with error code = %d.", directory.c_str(), errno);
        return LV_FAILURE;
    }
    // Each file that someone else could have put there is refused where it is opened.
    struct stat status {};
    if (stat(directory.c_str(), &status) == 0 &&
        ((status.st_uid != 0 && status.st_uid != geteuid()) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        LOG_WARNING("Other users can write to %s. The files that they put there are refused.", directory.c_str());
    }
    return LV_SUCCESS;
}

uint32_t GetCurrentProcessId() {
    return getpid();
}

std::string inet_ntop(uint32_t family, const void* address) {
    if (address == nullptr) {
        LOG_ERROR("PYXUtils::inet_ntop input address was NULL");
        return {};
    }
    const auto* bytes = static_cast<const uint8_t*>(address);
    return family == kFamilyIPv4 ? AddressText().OfIPv4(bytes) : AddressText().OfIPv6(bytes);
}

std::string GetFlowSourceAddress(const APP_FLOW& flow) {
    return slotText(flow, flow.initiator == kInitiatorRemote ? flow.remote : flow.local);
}

std::string GetFlowDestinationAddress(const APP_FLOW& flow) {
    return slotText(flow, flow.initiator == kInitiatorRemote ? flow.local : flow.remote);
}

bool CheckBroadcast(std::string_view address) {
    return address == "255.255.255.255";
}

bool CheckMulticast(std::string_view address, uint32_t family) {
    if (family != kFamilyIPv4) {
        return family == kFamilyIPv6 && startsIgnoringCase(address, "ff");
    }
    const std::optional<uint16_t> octet = firstOctet(address);
    if (!octet) {
        LOG_ERROR(kNotAnOctet);
        return false;
    }
    return (*octet & 0xFFF0) == 224;
}

bool CheckLinkLocal(std::string_view address, uint32_t family) {
    if (family != kFamilyIPv4) {
        return family == kFamilyIPv6 && startsIgnoringCase(address, "fe80:");
    }
    if (!firstOctet(address)) {
        LOG_ERROR(kNotAnOctet);
        return false;
    }
    return address.starts_with("169.254.");
}

bool CheckLoopback(std::string_view address) {
    constexpr uint8_t kLoopbackOctet = 127;
    constexpr std::array<uint8_t, 16> kIPv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::optional<IpAddress> parsed = ParseIpAddress(address);
    if (!parsed) {
        LOG_ERROR("Exception while converting string to ip address %s", std::strerror(EINVAL));
        return false;
    }
    if (!parsed->isIPv6) {
        return parsed->bytes[0] == kLoopbackOctet;
    }
    return isIPv4Mapped(*parsed) ? parsed->bytes[12] == kLoopbackOctet : parsed->bytes == kIPv6Loopback;
}

bool CheckIPv4Mapped(std::string_view address, std::string& ipv4) {
    constexpr std::string_view kPrefix = "::ffff:";
    if (!startsIgnoringCase(address, kPrefix)) {
        return false;
    }
    const std::optional<IpAddress> parsed = ParseIpAddress(address);
    if (!parsed || !isIPv4Mapped(*parsed)) {
        return false;
    }
    ipv4 = address.substr(kPrefix.size());
    return true;
}

bool IsValidPort(uint32_t port) {
    return port <= UINT16_MAX;
}

LV_STATUSCODE StringToUInt32(std::string_view text, uint32_t& value) {
    uint32_t converted = 0;
    // The conversion would read "-1" as 4294967295.
    if (text.starts_with('-') || !boost::conversion::try_lexical_convert(text.data(), text.size(), converted)) {
        return LV_INVALID_ARGUMENT;
    }
    value = converted;
    return LV_SUCCESS;
}

bool ValidateSHA256Hash(std::string_view text) {
    if (text.size() != 64) {
        LOG_ERROR("SHA-256 hash should be 64 characters in length");
        return false;
    }
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
        text.find_first_not_of('0') == std::string_view::npos) {
        LOG_ERROR("SHA-256 hash has invalid characters");
        return false;
    }
    return true;
}

} // namespace PYXUtils
