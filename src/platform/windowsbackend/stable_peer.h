// The part of a peer that must be identical in the stored configuration and
// in the driver, and the comparison of the two. Endpoints are left out: the
// driver follows a roaming peer, and what it learned is no drift.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "core/peer/peer.h"
#include "platform/windowsbackend/tunnel_controller.h"

namespace tvn::windowsbackend {

inline constexpr std::size_t kMaxStablePeers = 4096;

struct stablePeer {
  presharedKeyMaterial presharedKey;  // all zero when none
  bool hasPresharedKey = false;
  std::vector<IPPrefix> allowedIPs;  // canonical order
  std::uint16_t keepalive = 0;       // 0 when absent
};

// Stable peers by public key.
using stablePeerMap = std::unordered_map<std::string, stablePeer>;

struct parsedPresharedKey {
  presharedKeyMaterial key;
  bool present = false;
};

// Empty text: no key. Otherwise a canonical key text (ParseKey), decoded.
Result<parsedPresharedKey> parsePresharedKey(std::string_view text);

// The stable state of the stored (or expected) peers: at most 4096, each
// valid, no public key twice.
Result<stablePeerMap> stablePeerSet(std::span<const peer::Peer> peers);

// The stable state of the peers the driver runs: at most 4096, each valid as
// a peer of its key, allowed IPs and keepalive, no public key twice.
Result<stablePeerMap> stableLivePeerSet(std::span<const livePeerState> peers);

// Success when the driver runs exactly the expected peers: the same keys,
// allowed IPs, keepalives and preshared keys (compared in constant time).
// Messages name public keys and counts, never preshared keys.
Result<void> verifyStableLivePeers(std::span<const peer::Peer> expected,
                                   std::span<const livePeerState> live);

}  // namespace tvn::windowsbackend
