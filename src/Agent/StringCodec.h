#pragma once

#include <string>
#include <string_view>

#include "Platform/Runtime/ByteStream.h"

// A text in a stored record: a 16-bit length in host byte order, then the bytes, without a terminator.

// Fails the writer when the whole field would be longer than 65535 bytes.
void WriteLengthPrefixedString(ByteWriter& out, std::string_view text);

// Keeps at most `maxLength` characters and ends at a NUL; the reader moves past the whole field all the same.
void ReadLengthPrefixedString(ByteReader& in, std::string& text, size_t maxLength);

// Gives exactly `size` bytes: a longer field is cut and a shorter one is filled up with zeros.
void ReadLengthPrefixedBuffer(ByteReader& in, std::string& bytes, size_t size);
