#pragma once

#include <string_view>

#include "Platform/Runtime/ByteStream.h"

// The first four bytes of a stored record say what it is.
inline constexpr std::string_view kFlowMagic = "PYXN";
inline constexpr std::string_view kLegacyFlowMagic = "PYXO";
inline constexpr std::string_view kInterfaceMagic = "PYXI";

inline std::string_view MagicOf(ByteView record) {
    return AsText(record).substr(0, kFlowMagic.size());
}
