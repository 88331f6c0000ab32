#pragma once

#include <string>
#include <string_view>

#include "Platform/Runtime/ByteStream.h"

// All of these throw when they fail.

std::string SourcePath(std::string_view relative);
std::string BuildPath(std::string_view relative);

// A path in a folder of the sandbox that every user may write to and run programs from.
std::string ScratchPath(std::string_view name);

// A copy of sleep at a scratch path of about 1,400 bytes, longer than a record keeps.
std::string SleepWithALongPath();

std::string ReadFile(const std::string& path);

// Writes in place, creating the folders on the way.
void WriteFile(const std::string& path, std::string_view contents);

// Puts a new file in place by rename, as management software does.
void ReplaceFile(const std::string& path, std::string_view contents);

// "0a 1b2c" gives three bytes.
Bytes FromHex(std::string_view digits);
