#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime/Status.h"

// Facts about the machine, from the system's command-line tools. Each call starts a shell, so none belongs on the path
// of a flow. All of them share one error file, so only one may run at a time.
namespace ShellUtils {

// Appends the lines that the command prints, with their line ends and in pieces of at most 255 bytes. It has failed
// when it wrote to standard error, whatever its exit status. That is collected in "UTCmdError" in the current
// directory; the command is not run when the name is taken by anything but a plain file of our own.
LV_STATUSCODE RunShellCommand(const std::string& command, std::vector<std::string>& output,
                              std::vector<std::string>& errors);

LV_STATUSCODE GetProcessPath(uint32_t pid, std::string& path);
LV_STATUSCODE GetCurrentProcessPath(uint32_t& pid, std::string& path);

// Without the program's name.
LV_STATUSCODE GetProcessArguments(uint32_t pid, std::string& arguments);

// The first process whose line in "ps -e" contains the name.
LV_STATUSCODE GetProcessIdByName(std::string_view name, uint32_t& pid);

LV_STATUSCODE GetFileSHA256(std::string_view path, std::string& digest);
std::string ToHexString(std::string_view bytes);

LV_STATUSCODE GetShortHostName(std::string& name);

// "host\user", with nothing after the backslash when there is no such user.
LV_STATUSCODE GetProcessUser(uint32_t pid, std::string& user);
LV_STATUSCODE GetConsoleUser(std::string& user);

} // namespace ShellUtils
