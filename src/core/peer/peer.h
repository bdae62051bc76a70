// One WireGuard peer in canonical form, and the field parsers that define that
// form (keys, allowed IPs, endpoints) with the two prefix relations every list
// of routes is checked with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"

namespace tvn::peer {

inline constexpr std::size_t kMaxAllowedIPs = 8192;
inline constexpr std::size_t kMaxEndpointBytes = 260;

// A plain value. The preshared key is a secret: its buffer is zeroed when the
// peer lets go of it, and equality compares it in constant time.
struct Peer {
  std::string PublicKey;
  std::string PresharedKey;  // empty when absent
  std::vector<IPPrefix> AllowedIPs;
  std::string Endpoint;  // empty when absent
  std::optional<std::uint16_t> PersistentKeepalive;

  Peer() = default;
  Peer(const Peer&) = default;
  Peer(Peer&&) noexcept;
  Peer& operator=(const Peer& other);
  Peer& operator=(Peer&& other) noexcept;
  ~Peer();

  // A copy that shares nothing with this peer.
  Peer Clone() const;
  Result<void> Validate() const;
  bool operator==(const Peer& other) const;
};

// The key text unchanged when it is exactly the canonical padded base64 of 32
// bytes that are not all zero. Serves public, preshared and private keys and
// Network Keys alike.
Result<std::string> ParseKey(std::string_view text);
// The checks of ParseKey without the copy. Any decoded bytes are zeroed.
Result<void> checkKey(std::string_view text);

// Comma-separated prefixes, masked-form only, sorted in prefix order, none
// overlapping.
Result<std::vector<IPPrefix>> ParseAllowedIPs(std::string_view text);

// Whether the list is what ParseAllowedIPs gives back for its own texts
// joined by commas: valid masked prefixes in strictly ascending order, no
// neighbour overlapping, within the count limit. True for an empty list, whose
// text ParseAllowedIPs refuses.
bool IsCanonicalPrefixList(std::span<const IPPrefix> prefixes);

// The canonical texts joined by ", ".
std::string joinPrefixes(std::span<const IPPrefix> prefixes);
// Appends the text of one prefix, or of the joined list, to `out`.
void appendPrefix(std::string& out, const IPPrefix& prefix);
void appendPrefixes(std::string& out, std::span<const IPPrefix> prefixes);

// "host:port" in canonical form: lower-case DNS name without trailing dot or
// canonical IP text (IPv6 in brackets), port without leading zeros.
Result<std::string> ParseEndpoint(std::string_view text);

// Whether the two prefixes share an address; different families never do.
bool PrefixesOverlap(const IPPrefix& a, const IPPrefix& b);

// Whether `p` lies wholly inside one of `permitted`.
bool PrefixAllowed(const IPPrefix& p, std::span<const IPPrefix> permitted);

// The order of prefix lists: family (IPv4 first), address, then length.
bool PrefixLess(const IPPrefix& a, const IPPrefix& b);

}  // namespace tvn::peer
