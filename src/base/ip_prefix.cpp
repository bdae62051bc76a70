/*
 * Handles address prefixes (CIDR). An `IPPrefix` keeps the 16-byte form of an address as two
 * big-endian 64-bit words, along with a family tag (4 or 6) and a prefix length. Host bits are
 * kept until `Masked` clears them. An IPv4 prefix sits in the low 32 bits of the mapped form, so
 * every mask adds 96 to its prefix length. `Contains`, `Overlaps` and the ordering all compare
 * masked words.
 */
#include "base/ip_prefix.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "base/format.h"

namespace tvn {
namespace {

Error PrefixError(std::string_view in, std::string_view message) {
  return Errorf("netip.ParsePrefix(%q): %s", in, message);
}

// Reads bytes [offset, offset + 8) as one big-endian word.
std::uint64_t LoadWord(const std::array<std::uint8_t, 16>& bytes, int offset) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i)
    word = word << 8 | bytes[offset + i];
  return word;
}

// The first `bits` bits of a 64-bit word set, for `bits` in any range.
std::uint64_t HighBits(int bits) {
  // The clamping lets callers pass `bits - 64`, or a value that could be 128, without a shift by
  // 64 or more.
  if (bits <= 0) return 0;
  if (bits >= 64) return ~std::uint64_t{0};
  return ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

IPPrefix IPPrefix::From(const IPAddr& addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return IPPrefix();
  IPPrefix prefix;
  prefix.hi_ = LoadWord(addr.AsArray16(), 0);
  prefix.lo_ = LoadWord(addr.AsArray16(), 8);
  // A mapped IPv6 address stays family 6 with lengths up to 128.
  prefix.family_ = addr.Is4() ? 4 : 6;
  prefix.bits_ = static_cast<std::uint8_t>(bits);
  return prefix;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  // Splits at the last '/', so everything after it must be the length.
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(text, "no '/'");
  Result<IPAddr> addr = IPAddr::Parse(text.substr(0, slash));
  // The address error is wrapped, keeping its own text after the prefix message.
  if (!addr) return Errorf("netip.ParsePrefix(%q): %w", text, addr.error());
  if (!addr->Zone().empty()) return PrefixError(text, "IPv6 zones cannot be present in a prefix");

  const std::string_view digits = text.substr(slash + 1);
  // Decimal digits only, no sign, and no leading zero except "0" itself. A
  // number too large for any integer reads as bad bits, as a merely too long
  // prefix length reads as out of range.
  bool well_formed = !digits.empty() && digits.size() <= 19 && (digits[0] != '0' || digits == "0");
  // At most 19 digits fit in a uint64, so `bits` cannot wrap for well-formed input. A longer
  // string is already marked bad before the loop.
  std::uint64_t bits = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      well_formed = false;
      break;
    }
    bits = bits * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    well_formed = false;
  if (!well_formed) return PrefixError(text, Format("bad bits after slash: %q", digits));
  if (bits > static_cast<std::uint64_t>(addr->BitLen()))
    return PrefixError(text, "prefix length out of range");
  return From(*addr, static_cast<int>(bits));
}

IPAddr IPPrefix::Addr() const {
  if (!IsValid()) return IPAddr();
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hi_ >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(lo_ >> (56 - 8 * i));
  }
  if (Is4()) return IPAddr::From4({bytes[12], bytes[13], bytes[14], bytes[15]});
  return IPAddr::From16(bytes);
}

IPPrefix::Words IPPrefix::MaskedWords() const {
  // An IPv4 /24 becomes 120 bits. The high word is kept whole, and the low word keeps its top 56
  // bits, which are bytes 8 to 14 of the 16-byte form, so IPv4 octets 1 to 3.
  const int bits = (Is4() ? 96 : 0) + bits_;
  return {hi_ & HighBits(bits), lo_ & HighBits(bits - 64)};
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return IPPrefix();
  IPPrefix prefix = *this;
  const Words masked = MaskedWords();
  prefix.hi_ = masked.hi;
  prefix.lo_ = masked.lo;
  return prefix;
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  // Addresses with a zone or of the other family are never contained. A mapped address does not
  // match an IPv4 prefix.
  if (!IsValid() || !addr.IsValid() || addr.Is4() != Is4() || !addr.Zone().empty()) return false;
  // Uses this prefix's length for the address, so both sides get the same mask.
  const IPPrefix single = From(addr, bits_);
  return single.MaskedWords() == MaskedWords();
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!IsValid() || !other.IsValid() || family_ != other.family_) return false;
  // Two prefixes overlap exactly when they agree on the shorter of their two lengths.
  const int bits = (Is4() ? 96 : 0) + std::min(bits_, other.bits_);
  const std::uint64_t hi_mask = HighBits(bits);
  const std::uint64_t lo_mask = HighBits(bits - 64);
  return (hi_ & hi_mask) == (other.hi_ & hi_mask) && (lo_ & lo_mask) == (other.lo_ & lo_mask);
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out;
  // The largest text is 15 characters plus "/32" for IPv4, and 39 plus "%" is not allowed, so 39
  // plus "/128" rounded up for IPv6.
  out.reserve(Is4() ? 18 : 44);
  Addr().AppendTo(out);
  out.push_back('/');
  out.append(std::to_string(bits_));
  return out;
}

// Orders by family, then by the masked address, then by length, and last by the full words with
// host bits, so prefixes that differ only in host bits still compare unequal.
std::strong_ordering IPPrefix::operator<=>(const IPPrefix& other) const {
  if (const auto order = family_ <=> other.family_; order != 0) return order;
  if (const auto order = MaskedWords() <=> other.MaskedWords(); order != 0) return order;
  if (const auto order = bits_ <=> other.bits_; order != 0) return order;
  return Words{hi_, lo_} <=> Words{other.hi_, other.lo_};
}

}  // namespace tvn
