// IP prefixes ("10.0.0.0/8", "fd00::/64"): parsing, masking, containment,
// overlap and the order used for every list of prefixes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_addr.h"

namespace tvn {

class IPPrefix {
 public:
  // The zero value is not a prefix: IsValid() is false, its text is
  // "invalid Prefix", it contains and overlaps nothing.
  IPPrefix() = default;

  // `addr` with `bits` leading bits significant, host bits kept as given.
  // The zone of `addr` is dropped. The zero value when `addr` is not valid or
  // `bits` is outside 0..addr.BitLen().
  static IPPrefix From(const IPAddr& addr, int bits);

  // Reads "addr/bits": bits in decimal without sign or leading zero, at most
  // 32 or 128; no zone. An IPv4-mapped IPv6 address stays IPv6. Host bits are
  // kept, so that callers can tell "10.0.0.1/8" from "10.0.0.0/8" (IsMasked).
  static Result<IPPrefix> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  IPAddr Addr() const;
  int Bits() const { return IsValid() ? bits_ : -1; }

  // The network prefix: host bits cleared.
  IPPrefix Masked() const;
  bool IsMasked() const { return *this == Masked(); }

  // Whether `addr` lies in this prefix. Only addresses of the prefix's own
  // family match: an IPv4-mapped IPv6 address is not in an IPv4 prefix, an
  // IPv4 address not in an IPv6 one. An address with a zone is in no prefix.
  bool Contains(const IPAddr& addr) const;
  // Whether the two prefixes share at least one address; prefixes of
  // different families never do.
  bool Overlaps(const IPPrefix& other) const;

  // Address text "/" bits, e.g. "10.1.2.3/8" (host bits as stored).
  std::string String() const;

  // The order of prefix lists: the zero value first, then IPv4 before IPv6,
  // then by network address (host bits cleared) as an unsigned number, then by
  // length, shorter first; prefixes equal in all that order by their host bits.
  std::strong_ordering operator<=>(const IPPrefix& other) const;
  bool operator==(const IPPrefix& other) const = default;

 private:
  // The two halves of an address's 16-byte form (IPv4 in its mapped form),
  // as numbers.
  struct Words {
    std::uint64_t hi;
    std::uint64_t lo;
    auto operator<=>(const Words&) const = default;
  };
  Words MaskedWords() const;  // the network address: host bits cleared

  // The address as a 128-bit number, so that masking and ordering the many
  // prefixes of a routing list cost a few word operations each.
  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
  std::uint8_t family_ = 0;  // 0 for the zero value, 4 or 6
  std::uint8_t bits_ = 0;
};

}  // namespace tvn
