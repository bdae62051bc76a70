// This machine's own side of one mesh tunnel: its public key, its host
// addresses in the mesh and the settings it advertises or applies. Made only
// through New, which normalises and validates; immutable afterwards, and every
// accessor hands out copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "core/peer/peer.h"

namespace tvn::bootstrap {

using ConfigVersion = std::uint16_t;
inline constexpr ConfigVersion kConfigVersion1 = 1;

inline constexpr std::size_t kMaxLocalAddresses = 2;
inline constexpr std::size_t kMaxPermittedMeshCIDRs = 256;
inline constexpr std::uint32_t kMinMTUIPv6 = 1280;
inline constexpr std::uint32_t kMinMTUIPv4 = 576;
inline constexpr std::uint32_t kMaxMTU = 65535;

// The fields of a Config as a caller fills them for New.
struct ConfigInput {
  ConfigVersion Version = 0;
  std::string LocalPublicKey;
  std::vector<IPPrefix> LocalAddresses;
  std::string Endpoint;  // empty for none
  std::optional<std::uint16_t> PersistentKeepalive;
  std::optional<std::uint32_t> MTU;
  std::optional<std::uint16_t> ListenPort;
};

class Config {
 public:
  // The zero config (version 0), which no validation accepts.
  Config() = default;

  // The fields exactly as given, neither normalised nor validated: for
  // checking values that did not come from New.
  static Config Unchecked(ConfigInput fields);

  Result<void> Validate(std::span<const IPPrefix> permittedMeshCIDRs) const;

  // A deep copy. (A Config owns all its values, so this is a plain copy.)
  Config Clone() const { return *this; }

  // Same version, key and endpoint, the same optional values present with the
  // same values, and the same addresses in the same order.
  bool Equal(const Config& other) const;
  bool operator==(const Config& other) const { return Equal(other); }

  ConfigVersion Version() const { return version_; }
  std::string LocalPublicKey() const { return localPublicKey_; }
  std::vector<IPPrefix> LocalAddresses() const { return localAddresses_; }
  std::string Endpoint() const { return endpoint_; }
  // Absent values are std::nullopt (value_or(0) gives the 0 of an absent one).
  std::optional<std::uint16_t> PersistentKeepalive() const { return persistentKeepalive_; }
  std::optional<std::uint32_t> MTU() const { return mtu_; }
  std::optional<std::uint16_t> ListenPort() const { return listenPort_; }

  // The peer that describes this machine to the other members; nothing is
  // validated here.
  peer::Peer AdvertisedPeer() const;

  // Counts and presence only: no key, address or endpoint.
  std::string String() const;
  std::string LogValue() const { return String(); }
  // What every formatting verb writes.
  std::string Redacted() const { return String(); }

 private:
  ConfigVersion version_ = 0;
  std::string localPublicKey_;
  std::vector<IPPrefix> localAddresses_;
  std::string endpoint_;
  std::optional<std::uint16_t> persistentKeepalive_;
  std::optional<std::uint32_t> mtu_;
  std::optional<std::uint16_t> listenPort_;
};

std::ostream& operator<<(std::ostream& out, const Config& config);

// Sorts the local addresses (IPv4 first, then by address), normalises the
// endpoint with peer::ParseEndpoint and validates the result against
// `permittedMeshCIDRs`. The zero Config on failure.
Result<Config> New(std::span<const IPPrefix> permittedMeshCIDRs, const ConfigInput& input);

}  // namespace tvn::bootstrap
