#include "platform/windows/sim/wireguard_driver_model.h"

#include <algorithm>

#include "base/x25519.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The prefix of `allowed` with its host bits cleared, as the driver's routing
// table keeps it; nothing for a record that names no prefix.
std::optional<AdapterAllowedIP> Masked(const AdapterAllowedIP& allowed) {
  const std::optional<IPPrefix> prefix = allowed.Prefix();
  if (!prefix) return std::nullopt;
  return AdapterAllowedIP::From(prefix->Masked());
}

void RemoveAllowedIP(std::vector<AdapterAllowedIP>& list, const AdapterAllowedIP& allowed) {
  std::erase(list, allowed);
}

Result<void> MergePeer(AdapterConfiguration& into, const AdapterPeer& set) {
  if ((set.flags & kPeerHasPublicKey) == 0) return WindowsError(kErrorInvalidParameter);
  auto found = std::find_if(into.peers.begin(), into.peers.end(), [&](const AdapterPeer& peer) {
    return peer.publicKey == set.publicKey;
  });
  if ((set.flags & kPeerRemove) != 0) {
    if (found != into.peers.end()) into.peers.erase(found);
    return {};
  }
  if (found == into.peers.end()) {
    if ((set.flags & kPeerUpdateOnly) != 0) return {};
    AdapterPeer& created = into.peers.emplace_back();
    created.publicKey = set.publicKey;
    found = into.peers.end() - 1;
  }
  AdapterPeer& peer = *found;
  if ((set.flags & kPeerHasPresharedKey) != 0) peer.presharedKey = set.presharedKey;
  if ((set.flags & kPeerHasPersistentKeepalive) != 0)
    peer.persistentKeepalive = set.persistentKeepalive;
  if ((set.flags & kPeerHasEndpoint) != 0) {
    if (set.endpoint.family == kAddressFamilyUnspecified)
      return WindowsError(kErrorInvalidParameter);
    peer.endpoint = set.endpoint;
  }
  if ((set.flags & kPeerReplaceAllowedIPs) != 0) peer.allowedIPs.clear();
  for (const AdapterAllowedIP& given : set.allowedIPs) {
    const std::optional<AdapterAllowedIP> allowed = Masked(given);
    if (!allowed) return WindowsError(kErrorInvalidParameter);
    if ((given.flags & kAllowedIPRemove) != 0) {
      RemoveAllowedIP(peer.allowedIPs, *allowed);
      continue;
    }
    for (AdapterPeer& other : into.peers) {
      if (&other != &peer) RemoveAllowedIP(other.allowedIPs, *allowed);
    }
    if (std::find(peer.allowedIPs.begin(), peer.allowedIPs.end(), *allowed) ==
        peer.allowedIPs.end())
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
    if (!merged.iface.privateKey.IsZero()) {
      Key25519 clamped = merged.iface.privateKey.Bytes();
      ClampX25519PrivateKey(clamped);
      merged.iface.privateKey = SecretKeyMaterial(clamped);
      SecureZero(clamped);
    }
  }
  if ((set.iface.flags & kInterfaceHasListenPort) != 0)
    merged.iface.listenPort = set.iface.listenPort;
  if ((set.iface.flags & kInterfaceReplacePeers) != 0) merged.peers.clear();
  for (const AdapterPeer& peer : set.peers) {
    Result<void> done = MergePeer(merged, peer);
    if (!done) return done;
  }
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
  if (iface.listenPort == 0) iface.listenPort = boundPort;
  iface.publicKey = {};
  if (!iface.privateKey.IsZero()) {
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
