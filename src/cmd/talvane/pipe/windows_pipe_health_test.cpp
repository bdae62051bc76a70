// The "health" answer on the pipe: its record inside the response, and the
// largest record the limits allow still fits one message.
#include "cmd/talvane/pipe/windows_pipe_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/fake_controller.h"

namespace tvn::program {
namespace {

// A base64 text of 32 bytes, each equal to `fill`; 32 bytes always encode to 44 characters, so
// every key field is as long as a key can be.
std::string keyOf(std::uint8_t fill) {
  return Base64Encode(std::vector<std::uint8_t>(32, fill));
}

// Every field as long as the limits let it be, every list as full.
healthState largestHealth() {
  // Eight groups of four hex digits, seven colons and a prefix: 43 characters, the longest IPv6
  // text.
  const std::string longestIPv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128";
  // One peer, copied into every slot: each counter is at its type's maximum, so its decimal text
  // is as long as it can be, 20 digits for the 64-bit ones.
  healthPeer peer{.PublicKey = keyOf(0xff),
                  .Endpoint = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
                  .AllowedIPs = std::vector<std::string>(kHealthMaxAllowedIPs, longestIPv6),
                  .AllowedIPCount = 0xffffffffu,
                  .LastHandshakeAge = 0xffffffffffffffffULL,
                  .ReceivedBytes = 0xffffffffffffffffULL,
                  .SentBytes = 0xffffffffffffffffULL};
  healthState state{.Version = kHealthStateVersion, .Meshes = {}};
  // peersLeft caps all peers together at kHealthMaxPeers, and the inner loop caps one mesh at the
  // same number, so the first mesh takes every peer and the later meshes get none.
  std::size_t peersLeft = kHealthMaxPeers;
  for (std::size_t i = 0; i < kHealthMaxMeshes; ++i) {
    // The endpoint is kHealthMaxEndpointBytes - 6 letters plus ":65535", six characters, so
    // exactly the limit. The sync error is all double quotes, each of which JSON writes as two
    // bytes, the costliest text to encode.
    healthMesh mesh{.ProfileID = "mesh-" + std::string(64, 'f'),
                    .MachineIdentifier = std::string(253, 'm'),
                    .IPv4Address = "255.255.255.255/32",
                    .IPv6Address = longestIPv6,
                    .Endpoint = std::string(kHealthMaxEndpointBytes - 6, 'h') + ":65535",
                    .EndpointDiscovered = true,
                    .Relay = keyOf(0xfe),
                    .LastSyncAt = "2026-12-17T16:04:05Z",
                    .LastSync = std::string(kHealthSyncFailed),
                    .SyncError = std::string(kHealthMaxErrorBytes, '"'),
                    .NetworkKeySet = true,
                    .TunnelUp = true,
                    .PeerCount = 0xffffffffu,
                    .Peers = {}};
    // The peers go to the first meshes, as the controller lists them.
    while (peersLeft > 0 && mesh.Peers.size() < kHealthMaxPeers) {
      mesh.Peers.push_back(peer);
      --peersLeft;
    }
    state.Meshes.push_back(std::move(mesh));
  }
  return state;
}

TEST(WindowsPipeHealthTest, TheLargestRecordFitsOneMessageAndReadsBack) {
  windowsPipeResponse response;
  response.OK = true;
  response.Health = largestHealth();
  // The record passes its own limits, so the size measured below is that of the largest answer the
  // controller may send.
  ASSERT_TRUE(response.Health->validate());
  const std::string encoded = encodeWindowsPipeResponse(response);
  std::printf("largest health answer: %zu bytes\n", encoded.size());
  // Below kWindowsPipeReadLimit means the whole answer fits in one pipe buffer of 65536 bytes.
  EXPECT_LT(encoded.size(), kWindowsPipeReadLimit);
  Result<windowsPipeResponse> read = decodeWindowsPipeResponse(encoded);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(read->Health);
  EXPECT_EQ(*read->Health, *response.Health);
}

TEST(WindowsPipeHealthTest, AResponsesHealthIsReadStrictly) {
  // A valid OK response up to its "health" key; each case's value is placed after it, and the
  // object is then closed with a line feed.
  const std::string head = R"({"ok":true,"state":{"version":0,"meshes":null},"health":)";
  const struct {
    std::string name;
    std::string health;
    bool ok;
  } cases[] = {
      {"no meshes", R"({"version":1,"meshes":[]})", true},
      {"null", "null", true},
      {"unknown key", R"({"version":1,"meshes":[],"secret":"x"})", false},
      {"wrong version", R"({"version":2,"meshes":[]})", false},
      {"not an object", R"("healthy")", false},
      {"mesh breaking a rule", R"({"version":1,"meshes":[{"profile_id":"x"}]})", false},
  };
  for (const auto& c : cases) {
    Result<windowsPipeResponse> read = decodeWindowsPipeResponse(head + c.health + "}\n");
    EXPECT_EQ(read.has_value(), c.ok) << c.name;
  }
}

TEST(WindowsPipeHealthTest, TheAnswerCarriesTheRecordOrThePublicError) {
  fakeController controller;
  healthState health = largestHealth();
  // Only the first mesh is kept, and it still carries every peer.
  health.Meshes.resize(1);
  controller.setHealth(health);
  const windowsPipeResponse answered = answerWindowsHealth(Context::Background(), controller);
  EXPECT_TRUE(answered.OK);
  ASSERT_TRUE(answered.Health);
  EXPECT_EQ(*answered.Health, health);
  // A health answer carries no menu state, only the zero state.
  EXPECT_EQ(answered.State, menuState{});

  // This text matches none of the errors publicWindowsError rewords, so it must reach the client
  // unchanged.
  controller.fail("health", Error::New("mesh enrollment record is corrupt"));
  const windowsPipeResponse failed = answerWindowsHealth(Context::Background(), controller);
  EXPECT_FALSE(failed.OK);
  EXPECT_FALSE(failed.Health);
  EXPECT_EQ(failed.Error, "mesh enrollment record is corrupt");
}

}  // namespace
}  // namespace tvn::program
