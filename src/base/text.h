// Text forms shared by messages everywhere: quoted text and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvn {

// Double-quoted text with Go's escaping: \a \b \f \n \r \t \v \\ \" ; other
// bytes below 0x20, 0x7F and bytes of invalid UTF-8 as \xNN; non-printable
// characters as \uNNNN or \UNNNNNNNN; printable non-ASCII kept as it is.
std::string Quote(std::string_view text);

// Appends Quote(text) to `out`.
void AppendQuoted(std::string& out, std::string_view text);

// Whether a code point is printed as it is inside quotes: letters, marks,
// numbers, punctuation, symbols and the ASCII blank. Unassigned code points,
// controls, format characters, other separators and private use are not.
bool IsPrintableRune(char32_t rune);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and
// the number of bytes used; an invalid or truncated sequence (overlong forms,
// surrogates and values above U+10FFFF included) gives U+FFFD and 1 byte.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of `rune` (U+FFFD for values that cannot be encoded).
void AppendRune(std::string& out, char32_t rune);

// Duration text: "0s", "1.5s", "2m0s", "1h0m0s", "300ms", "1.5µs", "-2s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace tvn
