/*
 * Models how the driver merges a configuration set into the one it keeps for an adapter, and what
 * a read reports back. MergeAdapterConfiguration works on a copy: it applies the interface fields,
 * then feeds each set peer to MergePeer with one MergeIndex built over that copy. MergePeer keeps
 * the index's two maps in step with the peer list. ReportAdapterConfiguration rebuilds every flag
 * from which fields are nonzero.
 */
#include "platform/windows/sim/wireguard_driver_model.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <tuple>

#include "base/x25519.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The prefix of `allowed` with its host bits cleared, as the driver's routing
// table keeps it; nothing for a record that names no prefix.
std::optional<AdapterAllowedIP> Masked(const AdapterAllowedIP& allowed) {
  // A record naming no prefix yields nothing, and MergePeer then refuses the set.
  const std::optional<IPPrefix> prefix = allowed.Prefix();
  if (!prefix) return std::nullopt;
  return AdapterAllowedIP::From(prefix->Masked());
}

void RemoveAllowedIP(std::vector<AdapterAllowedIP>& list, const AdapterAllowedIP& allowed) {
  // std::erase drops every equal element, not just the first.
  std::erase(list, allowed);
}

using PeerKey = std::array<std::uint8_t, 32>;
using AllowedKey = std::tuple<std::uint16_t, std::array<std::uint8_t, 16>, std::uint8_t>;

// Flags are left out of the key, so a record flagged remove finds the stored record for the same
// prefix.
AllowedKey KeyOf(const AdapterAllowedIP& allowed) {
  return {allowed.family, allowed.address, allowed.cidr};
}

// Where each peer sits and which peer holds each allowed IP, so that a set of
// thousands of peers merges in n log n rather than by scanning every peer for
// each peer and each allowed IP. An allowed IP belongs to one peer at most.
struct MergeIndex {
  explicit MergeIndex(const AdapterConfiguration& config) { Rebuild(config); }

  void Rebuild(const AdapterConfiguration& config) {
    position.clear();
    owner.clear();
    for (std::size_t i = 0; i < config.peers.size(); ++i) {
      // When a list holds a public key twice, the later position wins.
      position[config.peers[i].publicKey] = i;
      for (const AdapterAllowedIP& allowed : config.peers[i].allowedIPs)
        owner[KeyOf(allowed)] = config.peers[i].publicKey;
    }
  }

  std::map<PeerKey, std::size_t> position;
  std::map<AllowedKey, PeerKey> owner;
};

Result<void> MergePeer(AdapterConfiguration& into, const AdapterPeer& set, MergeIndex& index) {
  // A peer without this flag fails the whole set.
  if ((set.flags & kPeerHasPublicKey) == 0) return WindowsError(kErrorInvalidParameter);
  auto found = index.position.find(set.publicKey);
  if ((set.flags & kPeerRemove) != 0) {
    if (found != index.position.end()) {
      // Erasing shifts every later peer down one slot, so the whole index is rebuilt. The removed
      // peer's allowed IPs leave `owner` with it.
      into.peers.erase(into.peers.begin() + static_cast<std::ptrdiff_t>(found->second));
      index.Rebuild(into);
    }
    return {};
  }
  if (found == index.position.end()) {
    // An unknown peer flagged update-only is skipped, and the set still succeeds.
    if ((set.flags & kPeerUpdateOnly) != 0) return {};
    AdapterPeer& created = into.peers.emplace_back();
    created.publicKey = set.publicKey;
    // Appending leaves every existing position valid, so only the new key is added.
    found = index.position.emplace(set.publicKey, into.peers.size() - 1).first;
  }
  AdapterPeer& peer = into.peers[found->second];
  if ((set.flags & kPeerHasPresharedKey) != 0) peer.presharedKey = set.presharedKey;
  if ((set.flags & kPeerHasPersistentKeepalive) != 0)
    peer.persistentKeepalive = set.persistentKeepalive;
  if ((set.flags & kPeerHasEndpoint) != 0) {
    // An endpoint that is flagged but has an unspecified family is refused.
    if (set.endpoint.family == kAddressFamilyUnspecified)
      return WindowsError(kErrorInvalidParameter);
    peer.endpoint = set.endpoint;
  }
  if ((set.flags & kPeerReplaceAllowedIPs) != 0) {
    // Ownership is released before clearing, so these prefixes count as free for the records
    // below.
    for (const AdapterAllowedIP& allowed : peer.allowedIPs)
      index.owner.erase(KeyOf(allowed));
    peer.allowedIPs.clear();
  }
  for (const AdapterAllowedIP& given : set.allowedIPs) {
    const std::optional<AdapterAllowedIP> allowed = Masked(given);
    // Any earlier changes stay only in the caller's copy, which is then discarded.
    if (!allowed) return WindowsError(kErrorInvalidParameter);
    const AllowedKey key = KeyOf(*allowed);
    const auto holder = index.owner.find(key);
    if ((given.flags & kAllowedIPRemove) != 0) {
      RemoveAllowedIP(peer.allowedIPs, *allowed);
      // Removing a prefix that another peer holds leaves that peer and its ownership untouched.
      if (holder != index.owner.end() && holder->second == peer.publicKey)
        index.owner.erase(holder);
      continue;
    }
    // Already held by this peer, so no duplicate is added.
    if (holder != index.owner.end() && holder->second == peer.publicKey) continue;
    // The driver moves an allowed IP from whichever peer had it.
    if (holder != index.owner.end())
      RemoveAllowedIP(into.peers[index.position.at(holder->second)].allowedIPs, *allowed);
    index.owner[key] = peer.publicKey;
    peer.allowedIPs.push_back(*allowed);
  }
  return {};
}

}  // namespace

Result<void> MergeAdapterConfiguration(AdapterConfiguration& stored,
                                       const AdapterConfiguration& set) {
  // Merged into a copy and swapped in whole, so that a refused set changes
  // nothing.
  AdapterConfiguration merged = stored;
  if ((set.iface.flags & kInterfaceHasPrivateKey) != 0) {
    merged.iface.privateKey = set.iface.privateKey;
    // An all-zero key is stored without clamping; a report treats it as no key.
    if (!merged.iface.privateKey.IsZero()) {
      Key25519 clamped = merged.iface.privateKey.Bytes();
      ClampX25519PrivateKey(clamped);
      merged.iface.privateKey = SecretKeyMaterial(clamped);
      // Clears the stack copy of the key bytes.
      SecureZero(clamped);
    }
  }
  if ((set.iface.flags & kInterfaceHasListenPort) != 0)
    merged.iface.listenPort = set.iface.listenPort;
  // Cleared before the index is built, so the set's peers start from an empty list.
  if ((set.iface.flags & kInterfaceReplacePeers) != 0) merged.peers.clear();
  MergeIndex index(merged);
  for (const AdapterPeer& peer : set.peers) {
    Result<void> done = MergePeer(merged, peer, index);
    // The first refusal returns before the swap, so `stored` keeps its old value.
    if (!done) return done;
  }
  // Flags and the public key are not kept; a report derives them again each time.
  merged.iface.flags = 0;
  merged.iface.publicKey = {};
  for (AdapterPeer& peer : merged.peers)
    peer.flags = 0;
  stored = std::move(merged);
  return {};
}

Result<AdapterConfiguration> ReportAdapterConfiguration(const AdapterConfiguration& stored,
                                                        std::uint16_t boundPort) {
  AdapterConfiguration report = stored;
  AdapterInterface& iface = report.iface;
  iface.flags = kInterfaceHasListenPort;
  // A stored listen port of 0 reads as the bound port.
  if (iface.listenPort == 0) iface.listenPort = boundPort;
  iface.publicKey = {};
  if (!iface.privateKey.IsZero()) {
    // The public key is recomputed from the private key on each read, and a failure fails the
    // whole report.
    Result<Key25519> public_key = X25519BasePoint(iface.privateKey.Bytes());
    if (!public_key) return public_key.error();
    iface.publicKey = *public_key;
    iface.flags |= kInterfaceHasPrivateKey | kInterfaceHasPublicKey;
  }
  for (AdapterPeer& peer : report.peers) {
    peer.flags = kPeerHasPublicKey;
    if (!peer.presharedKey.IsZero()) peer.flags |= kPeerHasPresharedKey;
    if (peer.persistentKeepalive != 0) peer.flags |= kPeerHasPersistentKeepalive;
    if (peer.endpoint.family != kAddressFamilyUnspecified) peer.flags |= kPeerHasEndpoint;
    for (AdapterAllowedIP& allowed : peer.allowedIPs)
      allowed.flags = 0;
  }
  return report;
}

std::uint16_t EphemeralPortForLuid(std::uint64_t luid) {
  constexpr std::uint64_t kFirst = 49152;
  constexpr std::uint64_t kCount = 65536 - kFirst;
  // The interface index sits in bits 24 to 47 of a LUID.
  return static_cast<std::uint16_t>(kFirst + ((luid >> 24) & 0xFFFFFF) % kCount);
}

}  // namespace tvn::windows
