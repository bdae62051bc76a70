/*
 * Converts bytes to and from hexadecimal text: encoding looks up each 4-bit half of a byte in a
 * digit table, and decoding reads the text two characters at a time, turning the first non-digit
 * into an error that wraps kErrInvalidHexByte.
 */
#include "base/hex.h"

#include "base/format.h"
#include "base/text.h"

namespace tvn {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  // The byte is named as the code point of the same value, as Go does.
  const char32_t rune = static_cast<unsigned char>(c);
  // The byte is read as unsigned, so 0xE9 names U+00E9 and not a negative value; printable code
  // points then follow in quotes, written in UTF-8.
  std::string text = Format("encoding/hex: invalid byte: U+%04X", static_cast<std::uint32_t>(rune));
  if (IsPrintableRune(rune)) {
    text += " '";
    AppendRune(text, rune);
    text += "'";
  }
  return Error::Wrapping(std::move(text), {kErrInvalidHexByte});
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    if (high < 0) return InvalidByte(text[i]);
    const int low = DigitValue(text[i + 1]);
    if (low < 0) return InvalidByte(text[i + 1]);
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  // A character is left over only when the length is odd; for "abg" it is 'g', which is reported
  // as invalid before the length is.
  if (i < text.size()) {
    if (DigitValue(text[i]) < 0) return InvalidByte(text[i]);
    return kErrOddLengthHex;
  }
  return out;
}

}  // namespace tvn
