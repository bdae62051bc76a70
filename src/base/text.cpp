#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace tvn {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

#include "base/printable_table.inc"

// Whether `rune` lies in one of the sorted, disjoint `ranges`.
template <class Range>
bool InRanges(std::span<const Range> ranges, char32_t rune) {
  // lower_bound on `last` finds the first range that ends at or after the rune; the rune is inside
  // it only if that range also starts at or before the rune.
  const auto after = std::lower_bound(
      ranges.begin(), ranges.end(), rune,
      [](const Range& range, char32_t value) { return static_cast<char32_t>(range.last) < value; });
  return after != ranges.end() && static_cast<char32_t>(after->first) <= rune;
}

}  // namespace

bool IsPrintableRune(char32_t rune) {
  // ASCII and Latin-1 without a search: the blank through '~', and U+00A1
  // through U+00FF except the soft hyphen (a format character).
  if (rune < 0x7F) return rune >= 0x20;
  if (rune <= 0xFF) return rune >= 0xA1 && rune != 0xAD;
  if (rune < 0x10000) {
    // Only the few ranges that touch the rune's block of 256 are searched.
    const std::size_t block = rune >> 8;
    const std::size_t first = kPrintable16Start[block];
    const std::size_t last =
        std::min<std::size_t>(kPrintable16Start[block + 1] + 1, kPrintable16.size());
    return InRanges(std::span<const PrintableRange16>(kPrintable16).subspan(first, last - first),
                    rune);
  }
  // Above U+FFFF the whole 32-bit table is searched; values past U+10FFFF are never printable.
  return rune <= 0x10FFFF && InRanges(std::span<const PrintableRange32>(kPrintable32), rune);
}

DecodedRune DecodeRune(std::string_view text) {
  constexpr DecodedRune kInvalid{0xFFFD, 1, false};
  // Empty input reports size 0; every other invalid case reports 1, so a caller that advances by
  // size always moves forward.
  if (text.empty()) return {0xFFFD, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, and 0xF5 and above only values past
  // U+10FFFF, so these bytes fall through to the invalid case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    rune = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    rune = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    rune = lead & 0x07;
    minimum = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut short, such as a lone 0xC3, counts as one invalid byte.
  if (text.size() < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  // Values that cannot be encoded are written as U+FFFD, EF BF BD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than the quote and the backslash goes out as it is.
    if (const auto c = static_cast<unsigned char>(text.front());
        c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    // text is not empty here, so decoded.size is at least 1 and the loop always advances.
    const DecodedRune decoded = DecodeRune(text);
    const std::string_view raw = text.substr(0, decoded.size);
    text.remove_prefix(decoded.size);
    if (!decoded.valid) {
      // Only the lead byte is escaped; the bytes after it are examined again in later passes, so
      // E2 82 becomes \xe2 and then \x82.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    const char32_t rune = decoded.rune;
    // The quote and the backslash skip the fast path above and are caught here.
    switch (rune) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (IsPrintableRune(rune)) {
      // The rune's original bytes are copied, not re-encoded.
      out += raw;
    } else if (rune < 0x20 || rune == 0x7F) {
      AppendHexEscape(out, 'x', rune, 2);
    } else if (rune < 0x10000) {
      AppendHexEscape(out, 'u', rune, 4);
    } else {
      AppendHexEscape(out, 'U', rune, 8);
    }
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

namespace {

// Writes the fraction v/10^precision into the end of buf (digits right to
// left), dropping trailing zeros and the point when nothing is left.
// Returns the new start index and v/10^precision.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t v, int precision,
                           std::uint64_t* rest) {
  bool print = false;
  // Digits come out least significant first, and trailing zeros are dropped until a nonzero digit
  // appears: v 1500 at precision 3 writes "5" and then ".", and leaves rest 1.
  for (int i = 0; i < precision; ++i) {
    const std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

std::size_t FormatInteger(char* buf, std::size_t w, std::uint64_t v) {
  // Zero still needs a digit, as in the "0" of "2m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  // Same layout as Go's time.Duration text, built right to left.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Negating in unsigned arithmetic turns nanoseconds::min(), whose magnitude does not fit in
  // int64, into 2^63 without overflow.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int precision = 0;
    buf[--w] = 's';
    // w steps past the unit's slot; µ takes one more byte just below.
    --w;
    if (u < 1'000ULL) {
      buf[w] = 'n';
    } else if (u < 1'000'000ULL) {
      // "µ" is two bytes in UTF-8.
      precision = 3;
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      precision = 6;
      buf[w] = 'm';
    }
    w = FormatFraction(buf, w, u, precision, &u);
    w = FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine fraction digits turn nanoseconds into seconds, followed by seconds mod 60, minutes mod
    // 60 and then hours: 3723.005 s gives 3.005s, 2m and 1h.
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tvn
