#include "core/peer/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "core/peer/wgquick.h"

namespace tvn::peer {
namespace {

constexpr int kLocalOwner = -1;

// A route with the input index of the peer that owns it, or kLocalOwner.
struct routeOwner {
  IPPrefix prefix;
  int owner;
};

std::string OwnerLabel(int owner) {
  if (owner == kLocalOwner) return "local peer";
  return Format("peer %d", owner);
}

}  // namespace

Snapshot Snapshot::Clone() const {
  return *this;
}

Result<Snapshot> PrepareSnapshot(std::span<const Peer> peers, const Peer& local,
                                 std::span<const IPPrefix> permitted, bool enforcePolicy) {
  if (peers.size() > kMaxSnapshotPeers)
    return Errorf("peer snapshot contains %d peers; maximum is %d", peers.size(),
                  kMaxSnapshotPeers);
  if (enforcePolicy && permitted.empty()) return Error::New("allowed peer CIDR policy is empty");

  std::vector<routeOwner> routes;
  routes.reserve(kMaxSnapshotRoutes);
  const bool has_local = !local.PublicKey.empty();
  if (has_local) {
    if (Result<void> valid = local.Validate(); !valid)
      return Errorf("local peer: %w", valid.error());
    for (const IPPrefix& prefix : local.AllowedIPs)
      routes.push_back({prefix, kLocalOwner});
  }

  std::unordered_map<std::string_view, int> key_owner;
  key_owner.reserve(peers.size());
  for (std::size_t j = 0; j < peers.size(); ++j) {
    const Peer& peer = peers[j];
    const int index = static_cast<int>(j);
    if (Result<void> valid = peer.Validate(); !valid)
      return Errorf("peer %d: %w", index, valid.error());
    if (has_local && peer.PublicKey == local.PublicKey)
      return Errorf("peer %d duplicates the local public key %s", index, peer.PublicKey);
    if (const auto [it, inserted] = key_owner.try_emplace(peer.PublicKey, index); !inserted)
      return Errorf("peers %d and %d have duplicate public key %s", it->second, index,
                    peer.PublicKey);
    for (const IPPrefix& prefix : peer.AllowedIPs) {
      if (prefix.Bits() == 0)
        return Errorf("peer %d advertises forbidden default route %s", index, prefix);
      if (enforcePolicy && !PrefixAllowed(prefix, permitted))
        return Errorf("peer %d route %s is outside allowed_peer_cidrs", index, prefix);
      if (routes.size() >= kMaxSnapshotRoutes)
        return Errorf("peer snapshot contains more than %d routes", kMaxSnapshotRoutes);
      routes.push_back({prefix, index});
    }
  }

  std::sort(routes.begin(), routes.end(), [](const routeOwner& a, const routeOwner& b) {
    return PrefixLess(a.prefix, b.prefix);
  });
  for (std::size_t i = 1; i < routes.size(); ++i) {
    const routeOwner& earlier = routes[i - 1];
    const routeOwner& later = routes[i];
    if (PrefixesOverlap(earlier.prefix, later.prefix))
      return Errorf("%w: %s route %s overlaps %s route %s", ErrRouteCollision,
                    OwnerLabel(later.owner), later.prefix, OwnerLabel(earlier.owner),
                    earlier.prefix);
  }

  // Sort positions rather than peers, so that each peer is copied once.
  std::vector<std::uint32_t> order(peers.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return peers[a].PublicKey < peers[b].PublicKey;
  });
  Snapshot snapshot;
  snapshot.Peers.reserve(peers.size());
  for (const std::uint32_t i : order)
    snapshot.Peers.push_back(peers[i]);
  snapshot.Digest = HashSnapshot(snapshot.Peers);
  return snapshot;
}

std::string HashSnapshot(std::span<const Peer> peers) {
  Sha256Hasher hasher;
  // One buffer for every stanza. It is wiped before it grows, since it holds
  // the last stanza's preshared key.
  std::string stanza;
  stanza.reserve(512);
  for (const Peer& peer : peers) {
    const std::size_t needed = stanzaCapacity(peer) + 1;
    if (stanza.capacity() < needed) {
      stanza.resize(stanza.capacity());
      SecureZero(stanza);
      stanza.reserve(needed);
    }
    stanza.clear();
    AppendWGQuick(stanza, peer);
    stanza.push_back('\0');
    hasher.Update(stanza);
  }
  // The stanzas carried preshared keys.
  stanza.resize(stanza.capacity());
  SecureZero(stanza);
  const Sha256Digest digest = hasher.Finish();
  return HexEncode(digest);
}

}  // namespace tvn::peer
