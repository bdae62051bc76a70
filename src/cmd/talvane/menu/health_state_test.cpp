/*
 * Tests the health record's JSON form against a fixed two-mesh state. The first mesh has a failed
 * sync, a running tunnel and two peers; the second keeps only its identity, its addresses and its
 * Network Key flag. One test round-trips that state and searches the text to show which fields are
 * left out. Another applies a table of single changes to the good JSON, each of which must be
 * refused. A third shows that the peer limit counts peers over all meshes together.
 */
#include "cmd/talvane/menu/health_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_writer.h"

namespace tvn::program {
namespace {

std::string keyOf(std::uint8_t fill) {
  // 32 equal bytes give a well-formed key that differs for each fill value, which lets the text
  // checks find a particular peer.
  return Base64Encode(std::vector<std::uint8_t>(32, fill));
}

healthPeer fullPeer(std::uint8_t fill) {
  // AllowedIPCount of 9 is above the two listed entries, which the count rule allows.
  return healthPeer{.PublicKey = keyOf(fill),
                    .Endpoint = "198.51.100.20:51820",
                    .AllowedIPs = {"10.1.2.3/32", "fd7a:115c:a1e0::1/128"},
                    .AllowedIPCount = 9,
                    .LastHandshakeAge = 42,
                    .ReceivedBytes = 1234,
                    .SentBytes = 5678};
}

// A peer that has only its key: no endpoint, no allowed IPs, no handshake.
healthPeer barePeer(std::uint8_t fill) {
  healthPeer peer;
  peer.PublicKey = keyOf(fill);
  return peer;
}

healthMesh fullMesh() {
  // The failed outcome carries its required error, and PeerCount 3 is at least the two listed
  // peers, so this mesh passes validate().
  return healthMesh{.ProfileID = "mesh-" + std::string(64, 'a'),
                    .MachineIdentifier = "desk.example.org",
                    .IPv4Address = "10.99.0.1/32",
                    .IPv6Address = "fd7a:115c:a1e0::99/128",
                    .Endpoint = "203.0.113.7:40000",
                    .EndpointDiscovered = true,
                    .Relay = keyOf(9),
                    .LastSyncAt = "2026-12-17T16:04:05Z",
                    .LastSync = std::string(kHealthSyncFailed),
                    .SyncError = "the coordination server refused the registration",
                    .NetworkKeySet = true,
                    .TunnelUp = true,
                    .PeerCount = 3,
                    .Peers = {fullPeer(1), barePeer(2)}};
}

healthState fullState() {
  healthMesh quiet = fullMesh();
  quiet.ProfileID = "mesh-" + std::string(64, 'b');
  // The endpoint and the discovered flag are cleared together, because the flag without an
  // endpoint would be refused.
  quiet.Endpoint.clear();
  quiet.EndpointDiscovered = false;
  quiet.Relay.clear();
  quiet.LastSyncAt.clear();
  quiet.LastSync.clear();
  quiet.SyncError.clear();
  // The peers are cleared with the tunnel, because a down tunnel may not list any peers.
  quiet.TunnelUp = false;
  quiet.PeerCount = 0;
  quiet.Peers.clear();
  return healthState{.Version = kHealthStateVersion, .Meshes = {fullMesh(), quiet}};
}

std::string encode(const healthState& state) {
  JSONWriter writer;
  writeHealthStateJSON(writer, state);
  return writer.Take();
}

Result<healthState> decode(const std::string& text) {
  // nlohmann::json::parse throws on malformed text, so only well-formed JSON reaches the reader
  // here.
  return readHealthStateJSON(nlohmann::json::parse(text));
}

TEST(HealthStateTest, ARecordRoundTripsAndLeavesEmptyFieldsOut) {
  const healthState state = fullState();
  ASSERT_TRUE(state.validate());
  const std::string text = encode(state);
  Result<healthState> read = decode(text);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, state);
  // The second mesh, never synced and without a tunnel, is its identity,
  // its addresses and its Network Key only.
  EXPECT_NE(text.find(R"({"profile_id":"mesh-)" + std::string(64, 'b') +
                      R"(","machine_identifier":"desk.example.org","ipv4_address":"10.99.0.1/32",)"
                      R"("ipv6_address":"fd7a:115c:a1e0::99/128","network_key_set":true})"),
            std::string::npos)
      << text;
  // A peer that never shook hands has no age at all, not zero.
  EXPECT_NE(text.find(R"({"public_key":")" + keyOf(2) + R"("})"), std::string::npos) << text;
  // fullPeer's age of 42 is present, so it must appear in the text.
  EXPECT_NE(text.find(R"("last_handshake_age":42)"), std::string::npos) << text;
}

TEST(HealthStateTest, UnknownKeysWrongTypesAndBrokenFieldsAreRefused) {
  const std::string good = encode(fullState());
  const struct {
    std::string name;
    std::function<void(nlohmann::json&)> change;
  } cases[] = {
      {"unknown top-level key", [](nlohmann::json& j) { j["extra"] = 1; }},
      {"unknown mesh key", [](nlohmann::json& j) { j["meshes"][0]["token"] = "x"; }},
      {"unknown peer key",
       [](nlohmann::json& j) { j["meshes"][0]["peers"][0]["preshared_key"] = "x"; }},
      {"version", [](nlohmann::json& j) { j["version"] = 2; }},
      {"version type", [](nlohmann::json& j) { j["version"] = "1"; }},
      {"negative age",
       [](nlohmann::json& j) { j["meshes"][0]["peers"][0]["last_handshake_age"] = -1; }},
      {"profile ID", [](nlohmann::json& j) { j["meshes"][0]["profile_id"] = "mesh-x"; }},
      {"machine identifier",
       [](nlohmann::json& j) { j["meshes"][0]["machine_identifier"] = "a b"; }},
      {"IPv4 address", [](nlohmann::json& j) { j["meshes"][0]["ipv4_address"] = "fd00::1/128"; }},
      {"endpoint", [](nlohmann::json& j) { j["meshes"][0]["endpoint"] = "no-port"; }},
      {"discovered without endpoint",
       [](nlohmann::json& j) { j["meshes"][1]["endpoint_discovered"] = true; }},
      {"relay", [](nlohmann::json& j) { j["meshes"][0]["relay"] = "not a key"; }},
      {"outcome", [](nlohmann::json& j) { j["meshes"][0]["last_sync"] = "maybe"; }},
      {"failure without error", [](nlohmann::json& j) { j["meshes"][0].erase("sync_error"); }},
      {"outcome without time", [](nlohmann::json& j) { j["meshes"][0].erase("last_sync_at"); }},
      {"time", [](nlohmann::json& j) { j["meshes"][0]["last_sync_at"] = "yesterday"; }},
      {"long error",
       [](nlohmann::json& j) { j["meshes"][0]["sync_error"] = std::string(161, 'e'); }},
      {"peer count below the list", [](nlohmann::json& j) { j["meshes"][0]["peer_count"] = 1; }},
      {"peers of a tunnel that is down",
       [](nlohmann::json& j) { j["meshes"][0].erase("tunnel_up"); }},
      {"peer key", [](nlohmann::json& j) { j["meshes"][0]["peers"][0]["public_key"] = "AAAA"; }},
      {"allowed IP", [](nlohmann::json& j) { j["meshes"][0]["peers"][0]["allowed_ips"][0] = "x"; }},
      {"allowed IP count below the list",
       [](nlohmann::json& j) { j["meshes"][0]["peers"][0]["allowed_ip_count"] = 1; }},
      {"too many allowed IPs",
       [](nlohmann::json& j) {
         // Five entries are one over kHealthMaxAllowedIPs, and validatePeer refuses them.
         j["meshes"][0]["peers"][0]["allowed_ips"] =
             std::vector<std::string>(kHealthMaxAllowedIPs + 1, "10.0.0.1/32");
       }},
      {"too many peers",
       [](nlohmann::json& j) {
         // peer_count is raised to 1000 so that only the list cap can fail. Copies of the bare
         // peer are added until there are 49, and the reader fails on the 49th.
         nlohmann::json& mesh = j["meshes"][0];
         mesh["peer_count"] = 1000;
         while (mesh["peers"].size() <= kHealthMaxPeers)
           mesh["peers"].push_back(mesh["peers"][1]);
       }},
      {"too many meshes",
       [](nlohmann::json& j) {
         // Copies of the quiet mesh are added until there are 33, one past the cap the reader
         // enforces.
         while (j["meshes"].size() <= kHealthMaxMeshes)
           j["meshes"].push_back(j["meshes"][1]);
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh parse, so the changes never build on one another.
    nlohmann::json changed = nlohmann::json::parse(good);
    c.change(changed);
    Result<healthState> read = readHealthStateJSON(changed);
    EXPECT_FALSE(read) << c.name;
  }
  // The unchanged text still decodes, which shows that each refusal comes from its own change.
  EXPECT_TRUE(decode(good));
}

TEST(HealthStateTest, PeersAreCountedOverEveryMesh) {
  healthState state = fullState();
  state.Meshes.resize(1);
  // Half the limit goes in each mesh: 24 peers.
  state.Meshes[0].Peers.assign(kHealthMaxPeers / 2, fullPeer(1));
  // 1000 keeps PeerCount above any list length used here.
  state.Meshes[0].PeerCount = 1000;
  state.Meshes.push_back(state.Meshes[0]);
  state.Meshes[1].ProfileID = "mesh-" + std::string(64, 'c');
  // 24 + 24 = 48 is exactly at the limit and passes.
  EXPECT_TRUE(state.validate());
  state.Meshes[1].Peers.push_back(fullPeer(3));
  // 49 in total fails, though neither mesh alone is over the limit.
  EXPECT_FALSE(state.validate());
}

}  // namespace
}  // namespace tvn::program
