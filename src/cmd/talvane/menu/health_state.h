// What the controller answers to "health": for each joined mesh, how its last
// sync went and what its tunnel holds now. Anyone at the console may ask, so
// the record carries nothing secret: public keys, addresses, endpoints, times,
// counters, and a sync failure in a fixed public wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace tvn::program {

inline constexpr std::uint16_t kHealthStateVersion = 1;

// The most a record lists, so that the answer always fits the pipe's one
// message: every mesh the state may hold; peers over all meshes together
// (a mesh counts the rest in PeerCount); the allowed IPs of one peer (a
// relay carries every member's, counted in AllowedIPCount).
inline constexpr std::size_t kHealthMaxMeshes = 32;
inline constexpr std::size_t kHealthMaxPeers = 48;
inline constexpr std::size_t kHealthMaxAllowedIPs = 4;
// The longest endpoint text (a host name of 253 bytes and a port) and the
// longest sync failure text.
inline constexpr std::size_t kHealthMaxEndpointBytes = 260;
inline constexpr std::size_t kHealthMaxErrorBytes = 160;

inline constexpr std::string_view kHealthSyncOK = "ok";
inline constexpr std::string_view kHealthSyncFailed = "failed";

// One peer of a mesh's tunnel as the driver reports it now.
struct healthPeer {
  std::string PublicKey;
  std::string Endpoint;  // host:port; empty when the peer has none
  // The first kHealthMaxAllowedIPs, in the driver's order; the count is of
  // all of them.
  std::vector<std::string> AllowedIPs;
  std::uint32_t AllowedIPCount = 0;
  // Seconds since the last completed handshake; nothing when there has been
  // none.
  std::optional<std::uint64_t> LastHandshakeAge;
  std::uint64_t ReceivedBytes = 0;
  std::uint64_t SentBytes = 0;

  friend bool operator==(const healthPeer&, const healthPeer&) = default;
};

struct healthMesh {
  std::string ProfileID;
  std::string MachineIdentifier;
  std::string IPv4Address;
  std::string IPv6Address;
  // The endpoint the mesh registers with: the configured one, or the one
  // STUN discovered (then EndpointDiscovered); empty when there is none.
  std::string Endpoint;
  bool EndpointDiscovered = false;
  // The public key of the relay the last successful sync went through;
  // empty when none was elected.
  std::string Relay;
  // When the last sync since the service started ended (RFC 3339, UTC) and
  // how: kHealthSyncOK or kHealthSyncFailed with SyncError. All empty when
  // the mesh has not been synced since.
  std::string LastSyncAt;
  std::string LastSync;
  std::string SyncError;
  bool NetworkKeySet = false;
  // Whether the tunnel's adapter is up; its peers are listed only then.
  bool TunnelUp = false;
  std::uint32_t PeerCount = 0;
  std::vector<healthPeer> Peers;

  friend bool operator==(const healthMesh&, const healthMesh&) = default;
};

struct healthState {
  std::uint16_t Version = 0;
  std::vector<healthMesh> Meshes;

  // The first broken rule: the version, the limits, and each field's form.
  Result<void> validate() const;

  friend bool operator==(const healthState&, const healthState&) = default;
};

// The state's JSON object; empty texts, false and zero values, and an absent
// handshake age are left out.
void writeHealthStateJSON(JSONWriter& writer, const healthState& state);
// Reads a state strictly: unknown keys, wrong types and out-of-range numbers
// fail, and so does a state that validate() refuses.
Result<healthState> readHealthStateJSON(const nlohmann::json& value);

}  // namespace tvn::program
