/*
 * Provides the two checks the backend uses to prove each change. canonicalPeerDigest validates
 * every peer, refuses repeated public keys, sorts pointers by key and hashes them, so the stored
 * order of a list never changes its digest. verifyLiveTunnelState compares the driver's identity,
 * then its listen port, and then hands the peers to verifyStableLivePeers.
 */
#include "platform/windowsbackend/backend_verify.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "core/peer/snapshot.h"
#include "platform/windowsbackend/stable_peer.h"

namespace tvn::windowsbackend {

Result<std::string> canonicalPeerDigest(std::span<const peer::Peer> peers) {
  // The peers are hashed in key order through pointers: sorting copies of
  // them would copy every key, route list and endpoint.
  std::vector<const peer::Peer*> sorted;
  sorted.reserve(peers.size());
  // The views point into the caller's keys, which outlive this call. The first repeat fails with
  // the later index: a key at 0 repeated at 2 gives "peer 2 duplicates public key".
  std::unordered_set<std::string_view> seen;
  seen.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (Result<void> valid = peers[i].Validate(); !valid)
      return Errorf("peer %d: %w", i, valid.error());
    if (!seen.insert(peers[i].PublicKey).second) return Errorf("peer %d duplicates public key", i);
    sorted.push_back(&peers[i]);
  }
  // Ties cannot occur because duplicate keys were refused above, so the order is fully fixed.
  std::sort(sorted.begin(), sorted.end(),
            [](const peer::Peer* a, const peer::Peer* b) { return a->PublicKey < b->PublicKey; });
  return peer::HashSnapshotView(sorted);
}

Result<void> verifyLiveTunnelState(const liveTunnelState& live, const tunnelConfig& expected) {
  // The key is checked for validity before the port. A live state with an empty key and no port
  // reports the invalid identity.
  if (!peer::checkKey(live.publicKey))
    return Error::New("live interface public identity is invalid");
  if (live.publicKey != expected.publicKey)
    return Error::New("live interface public identity does not match protected tunnel identity");
  if (!live.hasListenPort) return Error::New("live interface has no listen port");
  if (live.listenPort != expected.listenPort)
    return Error::New("live interface listen port does not match protected tunnel config");
  return verifyStableLivePeers(expected.peers, live.peers);
}

}  // namespace tvn::windowsbackend
