/*
 * Finds host routes that several peers carry, or that copy one of this machine's own host routes,
 * and removes them from every peer carrying them, with one warning per route.
 * markAmbiguousHostRoutes collects eligible routes, sorts them so equal prefixes form consecutive
 * runs, and returns marks per peer. The two public functions then apply these marks with leaveOut.
 * A route lying inside any shorter route is never marked, so that overlap reaches the later
 * refusal unchanged.
 */
#include "core/peer/host_routes.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "base/format.h"

namespace tvn::peer {
namespace {

// A host route is an IPv4 /32 or an IPv6 /128.
bool isHostRoute(const IPPrefix& prefix) {
  return prefix.Bits() == (prefix.Is4() ? 32 : 128);
}

// One host route of one peer: the peer's index and the route's position in
// its list.
struct carried {
  IPPrefix prefix;
  std::size_t peer;
  std::size_t position;
};

}  // namespace

// substr stops at the end of the view, so a key under 8 characters comes back whole with "..."
// appended.
std::string ShortKey(std::string_view key) {
  constexpr std::size_t kShown = 8;
  return std::string(key.substr(0, kShown)) + "...";
}

namespace {

// Which routes of each peer to leave out (an empty list: none), and a
// warning for each route left out.
std::vector<std::vector<bool>> markAmbiguousHostRoutes(std::span<const Peer> peers,
                                                       const Peer& local,
                                                       std::span<const IPPrefix> permitted,
                                                       std::vector<Error>& warnings) {
  std::vector<IPPrefix> own;
  for (const IPPrefix& prefix : local.AllowedIPs)
    if (isHostRoute(prefix)) own.push_back(prefix);
  std::ranges::sort(own, PrefixLess);

  std::vector<carried> routes;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const Peer& p = peers[i];
    // A peer is skipped as this machine only when local has a key, so an empty local key skips no
    // peer.
    if (!local.PublicKey.empty() && p.PublicKey == local.PublicKey) continue;
    for (std::size_t k = 0; k < p.AllowedIPs.size(); ++k) {
      const IPPrefix& prefix = p.AllowedIPs[k];
      if (prefix.IsValid() && isHostRoute(prefix) && PrefixAllowed(prefix, permitted))
        routes.push_back({prefix, i, k});
    }
  }
  std::ranges::sort(routes, [](const carried& a, const carried& b) {
    if (const auto order = a.prefix <=> b.prefix; order != 0) return order < 0;
    if (a.peer != b.peer) return a.peer < b.peer;
    return a.position < b.position;
  });

  // Every shorter route, masked and sorted: a host route that one of them
  // holds overlaps more than its copies and is left for the refusal.
  std::vector<IPPrefix> shorter;
  const auto collectShorter = [&](const Peer& p) {
    for (const IPPrefix& prefix : p.AllowedIPs)
      if (prefix.IsValid() && !isHostRoute(prefix)) shorter.push_back(prefix.Masked());
  };
  collectShorter(local);
  for (const Peer& p : peers)
    collectShorter(p);
  std::ranges::sort(shorter);
  const auto heldByShorter = [&](const IPPrefix& host) {
    for (int bits = 0; bits < host.Bits(); ++bits)
      if (std::ranges::binary_search(shorter, IPPrefix::From(host.Addr(), bits).Masked()))
        return true;
    return false;
  };

  std::vector<std::vector<bool>> dropped(peers.size());
  for (std::size_t start = 0; start < routes.size();) {
    std::size_t end = start + 1;
    while (end < routes.size() && routes[end].prefix == routes[start].prefix)
      ++end;
    const IPPrefix& prefix = routes[start].prefix;
    // A peer that lists the route twice is one carrier; its list is refused
    // as not canonical.
    std::vector<std::size_t> carriers;
    for (std::size_t r = start; r < end; ++r)
      if (carriers.empty() || carriers.back() != routes[r].peer) carriers.push_back(routes[r].peer);
    const bool isOwn = std::ranges::binary_search(own, prefix, PrefixLess);
    // A single peer carrying a route that is not this machine's is kept, and every copy in a run
    // is marked, including a peer's own repeat.
    if ((carriers.size() >= 2 || isOwn) && !heldByShorter(prefix)) {
      std::string keys;
      for (const std::size_t c : carriers) {
        if (!keys.empty()) keys += ", ";
        keys += ShortKey(peers[c].PublicKey);
      }
      for (std::size_t r = start; r < end; ++r) {
        std::vector<bool>& marks = dropped[routes[r].peer];
        // resize adds false entries and keeps marks already set for this peer by an earlier run.
        marks.resize(peers[routes[r].peer].AllowedIPs.size());
        marks[routes[r].position] = true;
      }
      if (isOwn) {
        warnings.push_back(Errorf("%w: %s is this machine's own address; left out of %s",
                                  ErrHostRouteDropped, prefix, keys));
      } else {
        warnings.push_back(Errorf("%w: %s is carried by %d peers; left out of all: %s",
                                  ErrHostRouteDropped, prefix, carriers.size(), keys));
      }
    }
    start = end;
  }
  return dropped;
}

// `routes` less those marked in `marks`, order kept.
void leaveOut(std::vector<IPPrefix>& routes, const std::vector<bool>& marks) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < routes.size(); ++k)
    if (!marks[k]) routes[kept++] = routes[k];
  routes.resize(kept);
}

}  // namespace

HostRouteMend DropAmbiguousHostRoutes(std::span<const Peer> peers, const Peer& local,
                                      std::span<const IPPrefix> permitted) {
  // Copies the span so the caller's peers are untouched.
  return DropAmbiguousHostRoutesInPlace(std::vector<Peer>(peers.begin(), peers.end()), local,
                                        permitted);
}

HostRouteMend DropAmbiguousHostRoutesInPlace(std::vector<Peer>&& peers, const Peer& local,
                                             std::span<const IPPrefix> permitted) {
  HostRouteMend mend;
  const std::vector<std::vector<bool>> dropped =
      markAmbiguousHostRoutes(peers, local, permitted, mend.Warnings);
  // The peers are moved only after marking, which reads them through the span; moving first would
  // leave nothing to mark.
  mend.Peers = std::move(peers);
  for (std::size_t i = 0; i < mend.Peers.size(); ++i)
    if (!dropped[i].empty()) leaveOut(mend.Peers[i].AllowedIPs, dropped[i]);
  return mend;
}

}  // namespace tvn::peer
