/*
 * Checks, writes and reads the health record the controller answers with. Writing goes from
 * writeHealthStateJSON through writeMesh to writePeer, and each level leaves out empty, false and
 * zero fields. Reading goes the other way through an ObjectReader, and it refuses any list that
 * passes its cap while the list is still being read. Once the reader has finished, validate()
 * checks the version, the mesh count and the running peer total. It then checks each mesh through
 * validateMesh, which calls validateSync and validatePeer.
 */
#include "cmd/talvane/menu/health_state.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/hostport.h"
#include "base/ip_prefix.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "cmd/talvane/menu/menu_state.h"
#include "cmd/talvane/menu/profile_id_text.h"

namespace tvn::program {
namespace {

bool validPublicKey(std::string_view text) {
  // 44 characters is the padded Base64 length of 32 bytes (32 bytes make 11 groups of 4
  // characters), so a text of any other length is refused before it is decoded.
  if (text.size() != 44) return false;
  const Result<std::vector<std::uint8_t>> bytes = Base64Decode(text);
  // The bytes must re-encode to the very same text, so only the one canonical spelling of a key
  // passes.
  return bytes && bytes->size() == 32 && Base64Encode(*bytes) == text;
}

bool validPrefix(std::string_view text, bool ipv4) {
  const Result<IPPrefix> prefix = IPPrefix::Parse(text);
  // The text must parse, and it must be of the family asked for: an IPv6 prefix in the IPv4 field
  // fails, as the test's "fd00::1/128" case shows.
  return prefix && (ipv4 ? prefix->Is4() : prefix->Is6());
}

// Printable ASCII without quotes or backslashes, so that an endpoint is
// written as it is and the record's size stays within its bound.
bool validEndpoint(std::string_view text) {
  // An empty endpoint means there is none, and that is allowed here; validateMesh adds its own
  // rule for the discovered flag.
  if (text.empty()) return true;
  // The length check comes before the character scan, so an overlong text is refused without being
  // walked.
  if (text.size() > kHealthMaxEndpointBytes) return false;
  for (const char c : text) {
    // Spaces, control bytes and DEL are refused. Bytes 0x80 and above fail either the first test
    // or the second, whether char is signed or not.
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
  }
  // The text must still split into a host and a port, so "no-port" is refused.
  return SplitHostPort(text).has_value();
}

bool validTime(std::string_view text) {
  const Result<Time> parsed = ParseRFC3339(text);
  if (!parsed) return false;
  const Result<std::string> written = FormatRFC3339(*parsed);
  // A text that parses but that FormatRFC3339 writes differently is refused, so only the exact
  // form this writer produces passes, and "yesterday" fails at the parse.
  return written && *written == text;
}

Result<void> validatePeer(const healthPeer& peer) {
  if (!validPublicKey(peer.PublicKey)) return Error::New("health peer public key is invalid");
  if (!validEndpoint(peer.Endpoint)) return Error::New("health peer endpoint is invalid");
  // AllowedIPCount counts every allowed IP while the list keeps at most 4, so the count may be
  // higher than the list but never lower. A list of 2 with a count of 9 passes; a count of 1
  // fails.
  if (peer.AllowedIPs.size() > kHealthMaxAllowedIPs || peer.AllowedIPCount < peer.AllowedIPs.size())
    return Error::New("health peer allowed IPs exceed their limit");
  for (const std::string& allowed : peer.AllowedIPs) {
    // Each listed entry only has to parse as a prefix, and either family is accepted.
    if (!IPPrefix::Parse(allowed)) return Error::New("health peer allowed IP is invalid");
  }
  return {};
}

// Three shapes pass: never synced, with all three fields empty; "ok" with a time and no error;
// "failed" with a time and an error of 1 to 160 bytes.
Result<void> validateSync(const healthMesh& mesh) {
  if (mesh.LastSync.empty()) {
    // Without an outcome there must be no time and no error either.
    if (!mesh.LastSyncAt.empty() || !mesh.SyncError.empty())
      return Error::New("health mesh sync outcome is missing");
    return {};
  }
  // Once there is an outcome, it needs a canonical time.
  if (!validTime(mesh.LastSyncAt)) return Error::New("health mesh sync time is invalid");
  if (mesh.LastSync == kHealthSyncOK) {
    if (!mesh.SyncError.empty()) return Error::New("health mesh sync error without a failure");
    return {};
  }
  // Any outcome text other than the two constants is refused, for example "maybe".
  if (mesh.LastSync != kHealthSyncFailed) return Error::New("health mesh sync outcome is invalid");
  if (mesh.SyncError.empty() || mesh.SyncError.size() > kHealthMaxErrorBytes)
    return Error::New("health mesh sync error is invalid");
  return {};
}

Result<void> validateMesh(const healthMesh& mesh) {
  if (!isProfileIDText(mesh.ProfileID)) return Error::New("health mesh profile ID is invalid");
  if (!validMenuMachineIdentifier(mesh.MachineIdentifier))
    return Error::New("health machine identifier is invalid");
  if (!validPrefix(mesh.IPv4Address, true))
    return Error::New("health mesh IPv4 address is invalid");
  if (!validPrefix(mesh.IPv6Address, false))
    return Error::New("health mesh IPv6 address is invalid");
  // The discovered flag is only accepted together with an endpoint.
  if (!validEndpoint(mesh.Endpoint) || (mesh.Endpoint.empty() && mesh.EndpointDiscovered))
    return Error::New("health mesh endpoint is invalid");
  // The relay is optional, but when it is set it must be a valid public key.
  if (!mesh.Relay.empty() && !validPublicKey(mesh.Relay))
    return Error::New("health mesh relay is invalid");
  if (Result<void> sync = validateSync(mesh); !sync) return sync;
  // PeerCount counts every peer, even ones that are not listed, so it may exceed the list; for
  // example 3 with 2 listed passes. Peers may only be listed while the tunnel is up.
  if (mesh.PeerCount < mesh.Peers.size() || (!mesh.TunnelUp && !mesh.Peers.empty()))
    return Error::New("health mesh peer count is invalid");
  for (const healthPeer& peer : mesh.Peers) {
    if (Result<void> valid = validatePeer(peer); !valid) return valid;
  }
  return {};
}

void writePeer(JSONWriter& writer, const healthPeer& peer) {
  writer.BeginObject().Key("public_key").String(peer.PublicKey);
  if (!peer.Endpoint.empty()) writer.Key("endpoint").String(peer.Endpoint);
  if (!peer.AllowedIPs.empty()) {
    writer.Key("allowed_ips").BeginArray();
    for (const std::string& allowed : peer.AllowedIPs)
      writer.String(allowed);
    writer.EndArray();
  }
  if (peer.AllowedIPCount != 0) writer.Key("allowed_ip_count").Uint(peer.AllowedIPCount);
  // A present age of zero is still written, so "never shook hands" (no key) stays distinct from
  // "just now" (0).
  if (peer.LastHandshakeAge) writer.Key("last_handshake_age").Uint(*peer.LastHandshakeAge);
  if (peer.ReceivedBytes != 0) writer.Key("received_bytes").Uint(peer.ReceivedBytes);
  if (peer.SentBytes != 0) writer.Key("sent_bytes").Uint(peer.SentBytes);
  writer.EndObject();
}

void writeMesh(JSONWriter& writer, const healthMesh& mesh) {
  // Empty texts and false flags are left out. Reading the record back restores the struct's
  // defaults, as the round-trip test confirms.
  const auto text = [&writer](std::string_view key, const std::string& value) {
    if (!value.empty()) writer.Key(key).String(value);
  };
  const auto flag = [&writer](std::string_view key, bool value) {
    if (value) writer.Key(key).Bool(true);
  };
  writer.BeginObject();
  text("profile_id", mesh.ProfileID);
  text("machine_identifier", mesh.MachineIdentifier);
  text("ipv4_address", mesh.IPv4Address);
  text("ipv6_address", mesh.IPv6Address);
  text("endpoint", mesh.Endpoint);
  flag("endpoint_discovered", mesh.EndpointDiscovered);
  text("relay", mesh.Relay);
  text("last_sync_at", mesh.LastSyncAt);
  text("last_sync", mesh.LastSync);
  text("sync_error", mesh.SyncError);
  flag("network_key_set", mesh.NetworkKeySet);
  flag("tunnel_up", mesh.TunnelUp);
  // The key order here fixes the text layout that the round-trip test searches for.
  if (mesh.PeerCount != 0) writer.Key("peer_count").Uint(mesh.PeerCount);
  if (!mesh.Peers.empty()) {
    writer.Key("peers").BeginArray();
    for (const healthPeer& peer : mesh.Peers)
      writePeer(writer, peer);
    writer.EndArray();
  }
  writer.EndObject();
}

void readPeer(ObjectReader& reader, healthPeer& peer) {
  reader.Text("public_key", peer.PublicKey);
  reader.Text("endpoint", peer.Endpoint);
  reader.Texts("allowed_ips", peer.AllowedIPs);
  reader.Uint32("allowed_ip_count", peer.AllowedIPCount);
  std::uint64_t age = 0;
  // Only a present key fills the optional, so an absent age reads back as no handshake rather than
  // 0.
  if (reader.Uint64("last_handshake_age", age) == Presence::kPresent) peer.LastHandshakeAge = age;
  reader.Uint64("received_bytes", peer.ReceivedBytes);
  reader.Uint64("sent_bytes", peer.SentBytes);
}

void readMesh(ObjectReader& reader, healthMesh& mesh) {
  reader.Text("profile_id", mesh.ProfileID);
  reader.Text("machine_identifier", mesh.MachineIdentifier);
  reader.Text("ipv4_address", mesh.IPv4Address);
  reader.Text("ipv6_address", mesh.IPv6Address);
  reader.Text("endpoint", mesh.Endpoint);
  reader.Bool("endpoint_discovered", mesh.EndpointDiscovered);
  reader.Text("relay", mesh.Relay);
  reader.Text("last_sync_at", mesh.LastSyncAt);
  reader.Text("last_sync", mesh.LastSync);
  reader.Text("sync_error", mesh.SyncError);
  reader.Bool("network_key_set", mesh.NetworkKeySet);
  reader.Bool("tunnel_up", mesh.TunnelUp);
  reader.Uint32("peer_count", mesh.PeerCount);
  // This caps peers within one mesh; the total over all meshes is checked in validate().
  reader.Objects("peers", [&mesh](ObjectReader& entry) {
    // A list longer than any state may hold is refused before it is read
    // whole.
    if (mesh.Peers.size() >= kHealthMaxPeers) {
      entry.Fail(Error::New("health peers exceed their limit"));
      return;
    }
    healthPeer peer;
    readPeer(entry, peer);
    mesh.Peers.push_back(std::move(peer));
  });
}

}  // namespace

Result<void> healthState::validate() const {
  if (Version != kHealthStateVersion) return Error::New("health state version is unsupported");
  if (Meshes.size() > kHealthMaxMeshes) return Error::New("health meshes exceed their limit");
  // Peers are summed across meshes, and the check fails as soon as the total passes 48. For
  // example, 24 and 24 pass, but 24 and 25 fail even though each mesh alone is under the cap.
  std::size_t peers = 0;
  for (const healthMesh& mesh : Meshes) {
    peers += mesh.Peers.size();
    if (peers > kHealthMaxPeers) return Error::New("health peers exceed their limit");
    if (Result<void> valid = validateMesh(mesh); !valid) return valid;
  }
  return {};
}

void writeHealthStateJSON(JSONWriter& writer, const healthState& state) {
  // The version and the meshes array are always written, even when there are no meshes.
  writer.BeginObject().Key("version").Uint(state.Version).Key("meshes").BeginArray();
  for (const healthMesh& mesh : state.Meshes)
    writeMesh(writer, mesh);
  writer.EndArray().EndObject();
}

Result<healthState> readHealthStateJSON(const nlohmann::json& value) {
  healthState state;
  ObjectReader reader(value, "healthState");
  reader.Uint16("version", state.Version);
  reader.Objects("meshes", [&state](ObjectReader& entry) {
    // The 33rd mesh fails the reader before it is parsed.
    if (state.Meshes.size() >= kHealthMaxMeshes) {
      entry.Fail(Error::New("health meshes exceed their limit"));
      return;
    }
    healthMesh mesh;
    readMesh(entry, mesh);
    state.Meshes.push_back(std::move(mesh));
  });
  // Structural errors come first (unknown keys, wrong types, the caps above); only a record that
  // reads cleanly is then checked by validate().
  if (Result<void> done = reader.Finish(); !done) return done.error();
  if (Result<void> valid = state.validate(); !valid) return valid.error();
  return state;
}

}  // namespace tvn::program
