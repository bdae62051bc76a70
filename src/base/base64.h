// Standard base64 (RFC 4648 alphabet, "=" padding), decoded strictly: the only
// accepted text for a byte sequence is exactly the text Base64Encode gives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn {

// Every decoding failure wraps this error; its own text names the position:
// "illegal base64 data at input byte %d".
inline const Error kErrIllegalBase64 = Error::New("illegal base64 data");

std::string Base64Encode(std::span<const std::uint8_t> data);

// Refuses characters outside the alphabet (line breaks and blanks included),
// missing or misplaced padding, anything after the padding and non-zero spare
// bits in the last character. The reported position is the one Go's
// base64.StdEncoding.Strict() reports for the same input; a line break, which
// that decoder would skip, is reported at its own position.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace tvn
