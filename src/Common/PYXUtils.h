#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Runtime/Status.h"
#include "kdf/api/layer4/Datagrams.h"

// Where the agent's files are, addresses as text, and small validators. No state; any thread. A family is kFamilyIPv4
// or kFamilyIPv6, never the host's own constant.
namespace PYXUtils {

std::string GetDataDirectory();
std::string GetDatabasePath();
std::string GetKeyFileName();
std::string GetKeyFilePath();
bool GetPhoneHomeFilePath(std::string& path);

// The parent must exist. A directory that is there already keeps its mode.
LV_STATUSCODE CreatePYXDirectory();

uint32_t GetCurrentProcessId();

// `address` has 4 bytes for kFamilyIPv4 and 16 for any other family, in network byte order.
std::string inet_ntop(uint32_t family, const void* address);

// The source is the side that opened the connection.
std::string GetFlowSourceAddress(const APP_FLOW& flow);
std::string GetFlowDestinationAddress(const APP_FLOW& flow);

// These take a text as inet_ntop writes it.
bool CheckBroadcast(std::string_view address);
bool CheckMulticast(std::string_view address, uint32_t family);
bool CheckLinkLocal(std::string_view address, uint32_t family);
bool CheckLoopback(std::string_view address);

// For "::ffff:10.1.2.3", sets `ipv4`, which may be the string that `address` views, to "10.1.2.3".
bool CheckIPv4Mapped(std::string_view address, std::string& ipv4);

bool IsValidPort(uint32_t port);
LV_STATUSCODE StringToUInt32(std::string_view text, uint32_t& value);

// 64 hexadecimal digits, not all zero. Logs why not.
bool ValidateSHA256Hash(std::string_view text);

} // namespace PYXUtils
