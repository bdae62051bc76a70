// A server's peer list checked against the mesh policy, sorted by public key
// and digested.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "core/peer/peer.h"

namespace tvn::peer {

inline constexpr std::size_t kMaxSnapshotPeers = 4096;
inline constexpr std::size_t kMaxSnapshotRoutes = 8192;

// Wrapped by every route collision so that callers can recognise one.
inline const Error ErrRouteCollision = Error::New("mesh peer route collision");

struct Snapshot {
  std::vector<Peer> Peers;  // sorted by PublicKey, ascending bytes
  std::string Digest;       // HashSnapshot(Peers)

  Snapshot Clone() const;
  bool operator==(const Snapshot&) const = default;
};

// `local` with an empty PublicKey means there is no local peer. The input is
// not changed; the snapshot holds copies.
Result<Snapshot> PrepareSnapshot(std::span<const Peer> peers, const Peer& local,
                                 std::span<const IPPrefix> permitted, bool enforcePolicy);
// The same, taking the caller's peers into the snapshot rather than copies.
Result<Snapshot> PrepareOwnedSnapshot(std::vector<Peer>&& peers, const Peer& local,
                                      std::span<const IPPrefix> permitted, bool enforcePolicy);

// SHA-256 over each peer's stanza followed by one zero byte, in the order
// given, as lower-case hex.
std::string HashSnapshot(std::span<const Peer> peers);
// The same over the peers `order` points to, in that order: a digest of a
// sorted view without copying the peers into a sorted vector.
std::string HashSnapshotView(std::span<const Peer* const> order);

}  // namespace tvn::peer
