/*
 * Reduces expected peers (Peer records) and driver-reported peers (livePeerState) to one
 * stablePeer shape keyed by public key, then compares the two maps. Both builders cap the count
 * and validate each peer before refusing a repeated key and inserting it. verifyStableLivePeers
 * builds both maps, compares their sizes, then looks up each expected key in the live map. Order
 * therefore does not matter, and a missing key or a differing field is reported by public key.
 * Error messages never include preshared key text.
 */
#include "platform/windowsbackend/stable_peer.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "platform/windowsbackend/peer_conversion.h"

namespace tvn::windowsbackend {

Result<parsedPresharedKey> parsePresharedKey(std::string_view text) {
  parsedPresharedKey parsed;
  // Empty text yields present false and a default key.
  if (text.empty()) return parsed;
  // nativeKey checks the text as ParseKey does; its key zeroes itself.
  Result<windows::SecretKey> key = nativeKey(text);
  if (!key) return key.error();
  std::copy(key->Bytes().begin(), key->Bytes().end(), parsed.key.MutableBytes().begin());
  parsed.present = true;
  return parsed;
}

Result<stablePeerMap> stablePeerSet(std::span<const peer::Peer> peers) {
  // The count is checked before reserve and before any peer is examined.
  if (peers.size() > kMaxStablePeers) return Errorf("peer count exceeds %d", kMaxStablePeers);
  stablePeerMap set;
  set.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const peer::Peer& p = peers[i];
    // Validation comes before the duplicate check, so an invalid peer reports its validation error
    // even if its key repeats.
    if (Result<void> valid = p.Validate(); !valid) return Errorf("peer %d: %w", i, valid.error());
    if (set.contains(p.PublicKey)) return Errorf("peer %d duplicates public key", i);
    Result<parsedPresharedKey> preshared = parsePresharedKey(p.PresharedKey);
    // The cause could describe the key's text.
    if (!preshared) return Errorf("peer %d has an invalid preshared key", i);
    // operator[] inserts a default entry, whose fields are then filled in.
    stablePeer& stable = set[p.PublicKey];
    stable.presharedKey = preshared->key;
    stable.hasPresharedKey = preshared->present;
    stable.allowedIPs = p.AllowedIPs;
    // An absent keepalive becomes 0, so "absent" and 0 compare equal.
    stable.keepalive = p.PersistentKeepalive.value_or(0);
  }
  return set;
}

Result<stablePeerMap> stableLivePeerSet(std::span<const livePeerState> peers) {
  if (peers.size() > kMaxStablePeers) return Errorf("peer count exceeds %d", kMaxStablePeers);
  stablePeerMap set;
  set.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const livePeerState& live = peers[i];
    // Only the key, allowed IPs and keepalive are wrapped, so Validate applies the stored-side
    // rules to them. The preshared key is taken straight from the live state.
    peer::Peer asPeer;
    asPeer.PublicKey = live.publicKey;
    asPeer.AllowedIPs = live.allowedIPs;
    // A live 0 is left unset, matching how the expected side turns an absent keepalive into 0.
    if (live.persistentKeepalive != 0) asPeer.PersistentKeepalive = live.persistentKeepalive;
    if (Result<void> valid = asPeer.Validate(); !valid)
      return Errorf("peer %d has invalid stable state: %w", i, valid.error());
    if (set.contains(live.publicKey)) return Errorf("peer %d duplicates public key", i);
    stablePeer& stable = set[live.publicKey];
    stable.presharedKey = live.presharedKey;
    stable.hasPresharedKey = live.hasPresharedKey;
    stable.allowedIPs = std::move(asPeer.AllowedIPs);
    stable.keepalive = live.persistentKeepalive;
  }
  return set;
}

Result<void> verifyStableLivePeers(std::span<const peer::Peer> expected,
                                   std::span<const livePeerState> live) {
  Result<stablePeerMap> want = stablePeerSet(expected);
  if (!want) return Errorf("invalid expected peers: %w", want.error());
  Result<stablePeerMap> got = stableLivePeerSet(live);
  if (!got) return Errorf("invalid live peers: %w", got.error());
  // With equal sizes and no repeated keys on either side, finding every expected key in the live
  // map proves the key sets are equal, so no reverse lookup is needed.
  if (got->size() != want->size())
    return Errorf("peer count is %d, want %d", got->size(), want->size());

  for (const auto& [publicKey, w] : *want) {
    const auto found = got->find(publicKey);
    if (found == got->end()) return Errorf("peer %s is missing", publicKey);
    const stablePeer& g = found->second;
    // The vector comparison depends on order; both sides passed Validate, so both are in canonical
    // order and equal sets compare equal.
    if (g.allowedIPs != w.allowedIPs) return Errorf("peer %s allowed IPs do not match", publicKey);
    if (g.keepalive != w.keepalive)
      return Errorf("peer %s persistent keepalive is %d, want %d", publicKey, g.keepalive,
                    w.keepalive);
    // Both halves are always evaluated: the key comparison examines all 32
    // bytes whether or not the flags agree.
    const bool sameKey = g.presharedKey == w.presharedKey;
    const bool sameFlag = g.hasPresharedKey == w.hasPresharedKey;
    if (!(sameKey & sameFlag))
      return Errorf("peer %s preshared key state does not match", publicKey);
  }
  return {};
}

}  // namespace tvn::windowsbackend
