/*
 * Converts between UTF-8 and wide strings one code point at a time. When wchar_t is two bytes
 * wide, code points above 0xFFFF are split into surrogate pairs and such pairs are joined back.
 */
#include "base/utf16.h"

#include "base/text.h"

namespace tvn {

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    text.remove_prefix(decoded.size);
    const char32_t rune = decoded.rune;
    if constexpr (sizeof(wchar_t) == 2) {
      if (rune >= 0x10000) {
        // For rune 0x1F600, v is 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low
        // unit is 0xDC00 + 0x200 = 0xDE00.
        const char32_t v = rune - 0x10000;
        out += static_cast<wchar_t>(0xD800 + (v >> 10));
        out += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        continue;
      }
    }
    out += static_cast<wchar_t>(rune);
  }
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto unit = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      unit &= 0xFFFF;
      // A high surrogate is joined only when a low surrogate follows it; otherwise it is appended
      // on its own, like any other unit.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
        const auto next = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (next >= 0xDC00 && next <= 0xDFFF) {
          AppendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    AppendRune(out, unit);  // lone surrogates become U+FFFD
  }
  return out;
}

}  // namespace tvn
