// Where a machine sits in a mesh, derived from the invite and the machine's
// WireGuard public key alone, so that every member and every implementation
// computes the same values without asking anybody.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "core/enrollment/invite.h"

namespace tvn::enrollment {

class Addressing {
 public:
  // The zero value: no prefixes, empty node ID.
  Addressing() = default;

  // The mesh's IPv6 /64, the same for every member.
  IPPrefix MeshPrefix() const { return meshPrefix_; }
  // The machine's IPv6 /128 inside the mesh prefix.
  IPPrefix LocalAddress() const { return localAddress_; }
  // [IPv4 /32, IPv6 /128].
  std::vector<IPPrefix> LocalAddresses() const { return {ipv4LocalAddress_, localAddress_}; }
  // [10.0.0.0/8, mesh IPv6 /64].
  std::vector<IPPrefix> PermittedMeshCIDRs() const { return {ipv4MeshPrefix_, meshPrefix_}; }
  // "node-" and 20 lower-case hexadecimal digits.
  std::string NodeID() const { return nodeID_; }

  bool operator==(const Addressing&) const = default;

 private:
  friend Result<Addressing> DeriveAddressing(std::string_view localPublicKey, const Invite& invite);

  IPPrefix meshPrefix_;
  IPPrefix localAddress_;
  IPPrefix ipv4MeshPrefix_;
  IPPrefix ipv4LocalAddress_;
  std::string nodeID_;
};

// Fails with ErrInvalidInvite for an invalid invite and with "local WireGuard
// public key is invalid: %w" for a key that peer::ParseKey refuses.
Result<Addressing> DeriveAddressing(std::string_view localPublicKey, const Invite& invite);

}  // namespace tvn::enrollment
