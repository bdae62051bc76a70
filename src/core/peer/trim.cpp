#include "core/peer/trim.h"

#include "base/text.h"

namespace tvn::peer {
namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unicode's White_Space property outside ASCII.
bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// The length of the white space character at the start of `text`, or 0.
std::size_t LeadingSpace(std::string_view text) {
  const auto first = static_cast<unsigned char>(text.front());
  if (first < 0x80) return IsAsciiSpace(first) ? 1 : 0;
  const DecodedRune decoded = DecodeRune(text);
  return decoded.valid && IsUnicodeSpace(decoded.rune) ? decoded.size : 0;
}

// The length of the white space character at the end of `text`, or 0.
std::size_t TrailingSpace(std::string_view text) {
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return IsAsciiSpace(last) ? 1 : 0;
  // The last character starts at the last byte that is not a continuation
  // byte, at most four bytes back.
  std::size_t start = text.size() - 1;
  const std::size_t floor = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const DecodedRune decoded = DecodeRune(text.substr(start));
  if (!decoded.valid || start + decoded.size != text.size()) return 0;
  return IsUnicodeSpace(decoded.rune) ? decoded.size : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = LeadingSpace(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = TrailingSpace(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace tvn::peer
