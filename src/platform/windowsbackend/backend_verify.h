// The comparisons the tunnel backend proves every change with: a stored peer
// list against what was written, and the driver's state against a stored
// configuration.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "core/peer/peer.h"
#include "platform/windowsbackend/tunnel_config_store.h"
#include "platform/windowsbackend/tunnel_controller.h"

namespace tvn::windowsbackend {

// The snapshot digest of the peers sorted by public key, each valid and none
// repeating a public key. Preshared keys, endpoints and keepalives all count:
// equal digests mean a stored list read back exactly as written.
Result<std::string> canonicalPeerDigest(std::span<const peer::Peer> peers);

// Success when the driver runs the identity, listen port and stable peer
// state of `expected`.
Result<void> verifyLiveTunnelState(const liveTunnelState& live, const tunnelConfig& expected);

}  // namespace tvn::windowsbackend
