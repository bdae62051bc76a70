// How a WireGuardNT driver treats the configurations it is given and what it
// reports back, for the simulated drivers (the in-memory one and the
// wireguard.dll test double). The driver keeps one configuration per adapter,
// decoded; each set is merged into it by its flags, and each read derives the
// driver's view from it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/windows/adapter_config.h"

namespace tvn::windows {

// Merges `set` into `stored`, as the driver does: the interface's private key
// (kept clamped, as X25519 uses it) and listen port when flagged; replace-peers clears the peer
// list first; each peer (which must carry its public key) is removed, skipped when update-only and
// unknown, or created or updated, its preshared key, keepalive and endpoint taken when flagged, its
// allowed IPs cleared when replace-allowed-IPs is set and then extended (or reduced, for records
// flagged remove). Allowed IPs are kept masked and belong to one peer at a time: a prefix given to
// one peer is taken from any other. On failure (WindowsError 87, an invalid parameter) `stored` is
// unchanged.
Result<void> MergeAdapterConfiguration(AdapterConfiguration& stored,
                                       const AdapterConfiguration& set);

// What the driver reports for `stored`: the interface always flags its listen
// port, and with a private key also that key and the public key derived from
// it; each peer flags its public key, and its preshared key, keepalive and
// endpoint when it has them. A listen port of 0 reads as `boundPort`, the port
// the driver picked when the adapter came up (0 while it is down).
Result<AdapterConfiguration> ReportAdapterConfiguration(const AdapterConfiguration& stored,
                                                        std::uint16_t boundPort);

// The port a driver binds for an adapter with listen port 0, chosen from the
// dynamic range by the adapter's LUID.
std::uint16_t EphemeralPortForLuid(std::uint64_t luid);

}  // namespace tvn::windows
