#include "core/peer/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "base/ip_addr.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "core/peer/wgquick.h"

namespace tvn::peer {
namespace {

constexpr int kLocalOwner = -1;

// A route with the input index of the peer that owns it (or kLocalOwner) and
// its position in that peer's list, keyed for sorting within its family. The
// routes are masked, so within a family the prefix order is (address,
// length), and comparing the words directly spares recomputing masks at every
// step of the sort.
struct routeOwner {
  std::uint64_t hi;
  std::uint64_t lo;
  int bits;
  int owner;
  std::uint32_t position;

  bool operator<(const routeOwner& other) const {
    if (hi != other.hi) return hi < other.hi;
    if (lo != other.lo) return lo < other.lo;
    return bits < other.bits;
  }
};

std::uint64_t LoadWord(std::span<const std::uint8_t> bytes) {
  std::uint64_t word = 0;
  for (const std::uint8_t b : bytes)
    word = word << 8 | b;
  return word;
}

// Every route, IPv4 and IPv6 apart: IPv4 sorts first and no route of one
// family overlaps one of the other, so the prefix order of all routes is the
// IPv4 list followed by the IPv6 list.
class RouteTable {
 public:
  // Room for `expected` routes of each family, within the limit.
  explicit RouteTable(std::size_t expected) {
    const std::size_t room = std::min(expected, kMaxSnapshotRoutes);
    v4_.reserve(room);
    v6_.reserve(room);
  }

  std::size_t size() const { return v4_.size() + v6_.size(); }

  void Add(const IPPrefix& prefix, int owner, std::size_t position) {
    const IPAddr addr = prefix.Addr();
    const std::span<const std::uint8_t> bytes = addr.Bytes();
    routeOwner route{0, 0, prefix.Bits(), owner, static_cast<std::uint32_t>(position)};
    if (prefix.Is4()) {
      route.lo = LoadWord(bytes);
      v4_.push_back(route);
    } else {
      route.hi = LoadWord(bytes.first(8));
      route.lo = LoadWord(bytes.subspan(8));
      v6_.push_back(route);
    }
  }

  // Sorts the routes and returns the first neighbours that overlap,
  // earlier one first.
  template <class PrefixOf>
  std::optional<std::pair<routeOwner, routeOwner>> FindOverlap(const PrefixOf& prefix_of) {
    for (std::vector<routeOwner>* routes : {&v4_, &v6_}) {
      std::sort(routes->begin(), routes->end());
      for (std::size_t i = 1; i < routes->size(); ++i) {
        const routeOwner& earlier = (*routes)[i - 1];
        const routeOwner& later = (*routes)[i];
        if (PrefixesOverlap(prefix_of(earlier), prefix_of(later)))
          return std::make_pair(earlier, later);
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<routeOwner> v4_;
  std::vector<routeOwner> v6_;
};

// The first eight bytes of a key as a number, so that most comparisons in
// the sort by key are one integer comparison.
std::uint64_t KeyHead(std::string_view key) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i)
    head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return head;
}

std::string OwnerLabel(int owner) {
  if (owner == kLocalOwner) return "local peer";
  return Format("peer %d", owner);
}

}  // namespace

Snapshot Snapshot::Clone() const {
  return *this;
}

namespace {

// Checks `peers` and gives the order of their indices by key; `peers` itself
// is left as it is.
Result<std::vector<std::uint32_t>> checkedKeyOrder(std::span<const Peer> peers, const Peer& local,
                                                   std::span<const IPPrefix> permitted,
                                                   bool enforcePolicy) {
  if (peers.size() > kMaxSnapshotPeers)
    return Errorf("peer snapshot contains %d peers; maximum is %d", peers.size(),
                  kMaxSnapshotPeers);
  if (enforcePolicy && permitted.empty()) return Error::New("allowed peer CIDR policy is empty");

  std::size_t expected_routes = local.AllowedIPs.size();
  for (const Peer& peer : peers)
    expected_routes += peer.AllowedIPs.size();
  RouteTable routes(expected_routes);
  const bool has_local = !local.PublicKey.empty();
  if (has_local) {
    if (Result<void> valid = local.Validate(); !valid)
      return Errorf("local peer: %w", valid.error());
    for (std::size_t k = 0; k < local.AllowedIPs.size(); ++k)
      routes.Add(local.AllowedIPs[k], kLocalOwner, k);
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
    for (std::size_t k = 0; k < peer.AllowedIPs.size(); ++k) {
      const IPPrefix& prefix = peer.AllowedIPs[k];
      if (prefix.Bits() == 0)
        return Errorf("peer %d advertises forbidden default route %s", index, prefix);
      if (enforcePolicy && !PrefixAllowed(prefix, permitted))
        return Errorf("peer %d route %s is outside allowed_peer_cidrs", index, prefix);
      if (routes.size() >= kMaxSnapshotRoutes)
        return Errorf("peer snapshot contains more than %d routes", kMaxSnapshotRoutes);
      routes.Add(prefix, index, k);
    }
  }

  const auto prefix_of = [&](const routeOwner& route) -> const IPPrefix& {
    const Peer& owner = route.owner == kLocalOwner ? local : peers[route.owner];
    return owner.AllowedIPs[route.position];
  };
  if (const auto overlap = routes.FindOverlap(prefix_of)) {
    const auto& [earlier, later] = *overlap;
    return Errorf("%w: %s route %s overlaps %s route %s", ErrRouteCollision,
                  OwnerLabel(later.owner), prefix_of(later), OwnerLabel(earlier.owner),
                  prefix_of(earlier));
  }

  struct keyOrder {
    std::uint64_t head;
    std::uint32_t index;
  };
  std::vector<keyOrder> order;
  order.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i)
    order.push_back({KeyHead(peers[i].PublicKey), static_cast<std::uint32_t>(i)});
  std::sort(order.begin(), order.end(), [&](const keyOrder& a, const keyOrder& b) {
    if (a.head != b.head) return a.head < b.head;
    return peers[a.index].PublicKey < peers[b.index].PublicKey;
  });
  std::vector<std::uint32_t> indices;
  indices.reserve(order.size());
  for (const keyOrder& entry : order)
    indices.push_back(entry.index);
  return indices;
}

}  // namespace

Result<Snapshot> PrepareSnapshot(std::span<const Peer> peers, const Peer& local,
                                 std::span<const IPPrefix> permitted, bool enforcePolicy) {
  // Sort positions rather than peers, so that each peer is copied once.
  Result<std::vector<std::uint32_t>> order =
      checkedKeyOrder(peers, local, permitted, enforcePolicy);
  if (!order) return order.error();
  Snapshot snapshot;
  snapshot.Peers.reserve(peers.size());
  for (const std::uint32_t index : *order)
    snapshot.Peers.push_back(peers[index]);
  snapshot.Digest = HashSnapshot(snapshot.Peers);
  return snapshot;
}

Result<Snapshot> PrepareOwnedSnapshot(std::vector<Peer>&& peers, const Peer& local,
                                      std::span<const IPPrefix> permitted, bool enforcePolicy) {
  Result<std::vector<std::uint32_t>> order =
      checkedKeyOrder(peers, local, permitted, enforcePolicy);
  if (!order) return order.error();
  Snapshot snapshot;
  snapshot.Peers.reserve(peers.size());
  for (const std::uint32_t index : *order)
    snapshot.Peers.push_back(std::move(peers[index]));
  snapshot.Digest = HashSnapshot(snapshot.Peers);
  return snapshot;
}

namespace {

// The digest of the stanzas of `count` peers, the i-th being `peer_at(i)`.
template <class PeerAt>
std::string HashStanzas(std::size_t count, const PeerAt& peer_at) {
  Sha256Hasher hasher;
  // One buffer for every stanza. It is wiped before it grows, since it holds
  // the last stanza's preshared key.
  std::string stanza;
  stanza.reserve(512);
  for (std::size_t i = 0; i < count; ++i) {
    const Peer& peer = peer_at(i);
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

}  // namespace

std::string HashSnapshot(std::span<const Peer> peers) {
  return HashStanzas(peers.size(), [&](std::size_t i) -> const Peer& { return peers[i]; });
}

std::string HashSnapshotView(std::span<const Peer* const> order) {
  return HashStanzas(order.size(), [&](std::size_t i) -> const Peer& { return *order[i]; });
}

}  // namespace tvn::peer
