// IP addresses: IPv4, IPv6 with an optional zone, their canonical text
// (dotted decimal, RFC 5952) and their address classes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn {

class IPAddr {
 public:
  // The zero value is not an address: IsValid() is false, it is neither IPv4
  // nor IPv6 and its text is "invalid IP".
  IPAddr() = default;

  static IPAddr From4(const std::array<std::uint8_t, 4>& bytes);
  // Always IPv6, even for an IPv4-mapped address (see Unmap).
  static IPAddr From16(const std::array<std::uint8_t, 16>& bytes);

  // Reads IPv4 dotted decimal (four fields 0-255 without leading zeros) or
  // IPv6 text (RFC 4291, optional dotted IPv4 tail, optional "%zone").
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped address (its zone dropped); any other
  // address unchanged.
  IPAddr Unmap() const;

  std::string_view Zone() const { return zone_; }
  // The same address with `zone` (an empty zone removes it). IPv4 addresses
  // and the zero value cannot carry a zone and are returned unchanged.
  IPAddr WithZone(std::string_view zone) const;

  // 32, 128, or 0 for the zero value.
  int BitLen() const;
  // The 4 or 16 bytes of the address in network order (empty for the zero
  // value). They live inside this object, hence no calls on temporaries.
  std::span<const std::uint8_t> Bytes() const&;
  std::span<const std::uint8_t> Bytes() const&& = delete;
  // The address as 16 bytes; IPv4 addresses in their IPv4-mapped form.
  const std::array<std::uint8_t, 16>& AsArray16() const { return bytes_; }

  bool IsUnspecified() const;  // exactly 0.0.0.0 or ::
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (::ffff:a.b.c.d for IPv4-mapped
  // addresses); "%zone" appended when there is a zone.
  std::string String() const;
  // Appends String() to `out`.
  void AppendTo(std::string& out) const;

  // Orders the zero value first, then IPv4 before IPv6, then by the address
  // as an unsigned number, then by zone.
  std::strong_ordering operator<=>(const IPAddr& other) const;
  bool operator==(const IPAddr& other) const = default;

 private:
  enum class Family : std::uint8_t { kNone, kV4, kV6 };

  // IPv4 addresses are kept in their IPv4-mapped form so that both families
  // share one layout and compare bytewise.
  std::array<std::uint8_t, 16> bytes_{};
  Family family_ = Family::kNone;
  std::string zone_;
};

}  // namespace tvn
