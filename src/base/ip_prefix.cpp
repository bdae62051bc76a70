#include "base/ip_prefix.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/format.h"

namespace tvn {
namespace {

Error PrefixError(std::string_view in, std::string_view message) {
  return Errorf("netip.ParsePrefix(%q): %s", in, message);
}

// Clears every bit of `bytes` after the first `keep`.
void ClearAfter(std::array<std::uint8_t, 16>& bytes, int keep) {
  const int full = keep / 8;
  if (full >= 16) return;
  const int rest = keep % 8;
  bytes[full] &= static_cast<std::uint8_t>(0xff00 >> rest);
  std::fill(bytes.begin() + full + 1, bytes.end(), std::uint8_t{0});
}

}  // namespace

IPPrefix IPPrefix::From(const IPAddr& addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return IPPrefix();
  IPPrefix prefix;
  prefix.bytes_ = addr.AsArray16();
  prefix.family_ = addr.Is4() ? 4 : 6;
  prefix.bits_ = static_cast<std::uint8_t>(bits);
  return prefix;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(text, "no '/'");
  Result<IPAddr> addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return Errorf("netip.ParsePrefix(%q): %w", text, addr.error());
  if (!addr->Zone().empty()) return PrefixError(text, "IPv6 zones cannot be present in a prefix");

  const std::string_view digits = text.substr(slash + 1);
  // Decimal digits only, no sign, and no leading zero except "0" itself. A
  // number too large for any integer reads as bad bits, as a merely too long
  // prefix length reads as out of range.
  bool well_formed = !digits.empty() && digits.size() <= 19 && (digits[0] != '0' || digits == "0");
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
  if (Is4()) return IPAddr::From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
  if (Is6()) return IPAddr::From16(bytes_);
  return IPAddr();
}

std::array<std::uint8_t, 16> IPPrefix::MaskedBytes() const {
  std::array<std::uint8_t, 16> bytes = bytes_;
  if (IsValid()) ClearAfter(bytes, (Is4() ? 96 : 0) + bits_);
  return bytes;
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix prefix = *this;
  prefix.bytes_ = MaskedBytes();
  return prefix;
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  if (!IsValid() || !addr.IsValid() || addr.Is4() != Is4() || !addr.Zone().empty()) return false;
  std::array<std::uint8_t, 16> bytes = addr.AsArray16();
  ClearAfter(bytes, (Is4() ? 96 : 0) + bits_);
  return bytes == MaskedBytes();
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!IsValid() || !other.IsValid() || family_ != other.family_) return false;
  const int shorter = (Is4() ? 96 : 0) + std::min(bits_, other.bits_);
  std::array<std::uint8_t, 16> mine = bytes_;
  std::array<std::uint8_t, 16> theirs = other.bytes_;
  ClearAfter(mine, shorter);
  ClearAfter(theirs, shorter);
  return mine == theirs;
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out;
  out.reserve(Is4() ? 18 : 44);
  Addr().AppendTo(out);
  out.push_back('/');
  out.append(std::to_string(bits_));
  return out;
}

std::strong_ordering IPPrefix::operator<=>(const IPPrefix& other) const {
  if (const auto order = family_ <=> other.family_; order != 0) return order;
  if (const auto order = MaskedBytes() <=> other.MaskedBytes(); order != 0) return order;
  if (const auto order = bits_ <=> other.bits_; order != 0) return order;
  return bytes_ <=> other.bytes_;
}

}  // namespace tvn
