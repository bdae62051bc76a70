// Hexadecimal text of bytes: written in lower case, read in either case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn {

inline const Error kErrOddLengthHex = Error::New("encoding/hex: odd length hex string");

// Wrapped by the error for a character that is not a hexadecimal digit, whose
// text names it as Go's %#U does: "encoding/hex: invalid byte: U+0067 'g'".
inline const Error kErrInvalidHexByte = Error::New("encoding/hex: invalid byte");

std::string HexEncode(std::span<const std::uint8_t> data);

// Reports the first character that is not a digit, looking at the pairs in
// order, before it reports an odd length.
Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace tvn
