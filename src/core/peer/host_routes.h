// Host routes that no single peer can be given. Derived IPv4 addresses have
// 24 bits, so two members of a large mesh can derive the same one (their IPv6
// addresses still differ); refusing the whole peer list for that would stop
// the mesh for every member. Such an address, and a remote copy of this
// machine's own address, is left out of every peer that carries it, so that
// the rest of the list can be installed; nothing else is mended here.
#pragma once

#include <span>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "core/peer/peer.h"

namespace tvn::peer {

// Wrapped by every warning about a host route that was left out.
inline const Error ErrHostRouteDropped = Error::New("mesh peer host route dropped");

struct HostRouteMend {
  std::vector<Peer> Peers;      // the input's peers, in order, less the dropped routes
  std::vector<Error> Warnings;  // one per dropped route, in prefix order
};

// Leaves out of `peers`:
// - a host route (an IPv4 /32 or an IPv6 /128) that two or more peers carry,
//   from every one of them;
// - a route equal to one of `local`'s host routes, from every peer that
//   carries it.
// Only routes inside `permitted` and inside no shorter route (of any peer or
// of `local`) are left out; a peer with `local`'s public key neither carries
// nor loses a route. Every other overlap is left for PrepareSnapshot to
// refuse, as is a peer left without routes. A warning names the route and
// the carriers' shortened keys, never a whole key.
HostRouteMend DropAmbiguousHostRoutes(std::span<const Peer> peers, const Peer& local,
                                      std::span<const IPPrefix> permitted);
// The same, mending the caller's own list in place rather than a copy.
HostRouteMend DropAmbiguousHostRoutesInPlace(std::vector<Peer>&& peers, const Peer& local,
                                             std::span<const IPPrefix> permitted);

// The first 8 characters of a key followed by "...": enough to tell peers
// apart in a log, not the key.
std::string ShortKey(std::string_view key);

}  // namespace tvn::peer
