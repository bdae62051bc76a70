// Translation between the stored WireGuard configuration and the mesh's Peer
// records, and the checks a managed tunnel's configuration must pass.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "core/peer/peer.h"
#include "platform/windows/tunnel_config.h"

namespace tvn::windowsbackend {

// A managed tunnel runs no commands: fails when any of PreUp, PostUp,
// PreDown, PostDown (looked at in that order) holds more than white space.
// A missing configuration fails too.
Result<void> rejectCommandHooks(const windows::TunnelConfig* configuration);

// The stored peers as canonical Peer records, in stored order: at most 4096
// peers and 8192 allowed IPs in all, every peer passing Peer::Validate. The
// errors may name stored values; callers must not pass them on.
Result<std::vector<peer::Peer>> portablePeers(std::span<const windows::TunnelPeer> stored);

// The stored form of a valid peer; allowed IPs in the given order.
Result<windows::TunnelPeer> nativePeer(const peer::Peer& p);

// The 32 bytes of a canonical key text (ParseKey).
Result<windows::SecretKey> nativeKey(std::string_view text);

// The prefixes as ParseAllowedIPs reads their texts joined by ",": sorted,
// and refused with host bits set, overlapping, or empty.
Result<std::vector<IPPrefix>> canonicalPrefixes(std::span<const IPPrefix> prefixes);

// The standard base64 of the X25519 public key of `privateKey`.
Result<std::string> publicKeyOf(const windows::SecretKey& privateKey);

}  // namespace tvn::windowsbackend
