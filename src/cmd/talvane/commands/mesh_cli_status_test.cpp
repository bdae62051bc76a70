// "status": the table it prints, and the command run by a standard user
// against the real controller over the simulated pipe.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/output.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "platform/windows/sim/sim_console.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"

namespace tvn::program {
namespace {

// The token the simulated controller joins with; the test checks that it never appears in the
// output.
constexpr std::string_view kToken = "2f1b7c3e-9a44-4d5e-8b6f-0c1d2e3f4a5b";
constexpr std::uint32_t kConsoleProcess = 4343;

// Base64 of 32 equal bytes: a 44-character key, a different one for each fill value.
std::string keyOf(std::uint8_t fill) {
  return Base64Encode(std::vector<std::uint8_t>(32, fill));
}

// The three meshes cover every sync state and both tunnel states: synced with a peer table,
// failing with the tunnel down, never synced with the tunnel up and no peers.
TEST(StatusTableTest, EachMeshWithItsSyncItsTunnelAndItsPeers) {
  healthPeer relay;
  relay.PublicKey = keyOf(1);
  relay.Endpoint = "198.51.100.20:51820";
  relay.AllowedIPs = {"10.1.0.1/32", "fd7a::1/128", "10.1.0.2/32", "fd7a::2/128"};
  // A count of 10 with four listed gives "+6 more" in the ALLOWED IPS cell.
  relay.AllowedIPCount = 10;
  relay.LastHandshakeAge = 42;
  relay.ReceivedBytes = 1024;
  relay.SentBytes = 2048;
  // A peer with only a key prints "-" for its endpoint and IPs, "never" for its handshake and zero
  // bytes.
  healthPeer quiet;
  quiet.PublicKey = keyOf(2);

  healthMesh synced;
  synced.ProfileID = "mesh-" + std::string(64, 'a');
  synced.MachineIdentifier = "desk.example.org";
  synced.IPv4Address = "10.1.0.9/32";
  synced.IPv6Address = "fd7a::9/128";
  synced.Endpoint = "203.0.113.7:40000";
  synced.EndpointDiscovered = true;
  synced.Relay = keyOf(1);
  synced.LastSyncAt = "2026-12-17T16:04:05Z";
  synced.LastSync = std::string(kHealthSyncOK);
  synced.NetworkKeySet = true;
  synced.TunnelUp = true;
  // Three counted but two listed, so the block ends with "and 1 more".
  synced.PeerCount = 3;
  synced.Peers = {relay, quiet};

  healthMesh failing;
  failing.ProfileID = "mesh-" + std::string(64, 'b');
  failing.MachineIdentifier = "amber-badger-0a01";
  failing.IPv4Address = "10.2.0.9/32";
  failing.IPv6Address = "fd7b::9/128";
  failing.LastSyncAt = "2026-12-17T16:05:00Z";
  failing.LastSync = std::string(kHealthSyncFailed);
  failing.SyncError = "the coordination server could not be reached";

  // A copy of failing with its sync fields cleared, so it reads "not since the service started",
  // and with the tunnel up but no peers.
  healthMesh never = failing;
  never.ProfileID = "mesh-" + std::string(64, 'c');
  never.Endpoint = "vpn.example.org:51820";
  never.LastSyncAt.clear();
  never.LastSync.clear();
  never.SyncError.clear();
  never.TunnelUp = true;

  const healthState state{.Version = kHealthStateVersion, .Meshes = {synced, failing, never}};
  // The state must pass validate, so the table is tested on data the controller could send.
  ASSERT_TRUE(state.validate());
  // Each column is as wide as its widest cell: the 44-character keys under PEER, the relay's list
  // under ALLOWED IPS, and the quiet peer's "-" cells padded out to those widths.
  const std::string want =
      "Mesh 1: mesh-" + std::string(64, 'a') +
      "\n"
      "  Machine:      desk.example.org\n"
      "  Addresses:    10.1.0.9/32, fd7a::9/128\n"
      "  Endpoint:     203.0.113.7:40000 (discovered)\n"
      "  Relay:        " +
      keyOf(1) +
      "\n"
      "  Last sync:    ok at 2026-12-17T16:04:05Z\n"
      "  Network Key:  Set\n"
      "  Tunnel:       up, 3 peers\n"
      "  PEER                                          ENDPOINT    "
      "         ALLOWED IPS                                                  HANDSHAKE  RECEIVED  "
      "SENT\n"
      "  " +
      keyOf(1) +
      "  198.51.100.20:51820  10.1.0.1/32, fd7a::1/128, 10.1.0.2/32, fd7a::2/128, +6 more  42 s "
      "ago   1024      2048\n"
      "  " +
      keyOf(2) +
      "  -                    -                                    "
      "                        never      0         0\n"
      "  and 1 more\n"
      "\n"
      "Mesh 2: mesh-" +
      std::string(64, 'b') +
      "\n"
      "  Machine:      amber-badger-0a01\n"
      "  Addresses:    10.2.0.9/32, fd7b::9/128\n"
      "  Endpoint:     none\n"
      "  Relay:        none\n"
      "  Last sync:    failed at 2026-12-17T16:05:00Z: the coordination server could not be "
      "reached\n"
      "  Network Key:  Not Set\n"
      "  Tunnel:       down\n"
      "\n"
      "Mesh 3: mesh-" +
      std::string(64, 'c') +
      "\n"
      "  Machine:      amber-badger-0a01\n"
      "  Addresses:    10.2.0.9/32, fd7b::9/128\n"
      "  Endpoint:     vpn.example.org:51820\n"
      "  Relay:        none\n"
      "  Last sync:    not since the service started\n"
      "  Network Key:  Not Set\n"
      "  Tunnel:       up, 0 peers\n";
  // The whole text is compared, so any change to spacing or wording fails here.
  EXPECT_EQ(formatWindowsHealthTable(state), want);
  EXPECT_EQ(formatWindowsHealthTable(healthState{.Version = kHealthStateVersion, .Meshes = {}}),
            "No joined meshes.\n");
}

// Runs the command against the real controller over simulated pipes, as a standard user at the
// console.
class StatusCommandTest : public ::testing::Test {
 protected:
  // Stops at once if the simulated machine could not be built.
  void SetUp() override {
    ASSERT_TRUE(sim.status) << sim.status.error().Text();
    // A standard user at the console.
    sim.identity->SetProcess(kConsoleProcess, {.session = 1, .elevated = false});
    // Every pipe client is taken to be the console process in session 1, not elevated.
    pipes.SetDefaultClient({.processId = kConsoleProcess, .sessionId = 1, .elevated = false});
  }
  // Stops the pipe server after each test, so the next test starts without one.
  void TearDown() override { sim.StopServing(); }

  // Each run gets fresh outputs, so Text() holds only that run's output; standard input is empty
  // because status reads none.
  Result<void> Run(std::vector<std::string> words) {
    stringCommandInput input("");
    out = std::make_unique<StringOutput>();
    err = std::make_unique<StringOutput>();
    const meshCommandDeps deps{.console = console,
                               .identity = ownIdentity,
                               .input = input,
                               .out = *out,
                               .err = *err,
                               .callController =
                                   [this](const Context& ctx, const windowsPipeRequest& request) {
                                     // The request goes through callWindowsController on the
                                     // simulated pipes, so it travels the same path as it would on
                                     // a machine.
                                     return callWindowsController(ctx, pipes, request);
                                   },
                               .defaultOrigin = sim.server->Origin()};
    return runStatusCommand(words, deps);
  }

  SimControllerMachine sim;
  windows::SimNamedPipes pipes;
  windows::SimConsole console;
  windows::SimProcessIdentity ownIdentity;
  std::unique_ptr<StringOutput> out;
  std::unique_ptr<StringOutput> err;
};

// Before any join the output is the empty message; after one, the table and the JSON must both
// match the controller's own health record.
TEST_F(StatusCommandTest, AStandardUserReadsTheControllersHealth) {
  ASSERT_TRUE(sim.Serve(pipes));
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(out->Text(), "No joined meshes.\n");

  joinRequest request;
  request.MeshToken = std::string(kToken);
  // The join is made on the controller directly, so no CLI elevation check is involved.
  ASSERT_TRUE(sim.controller->join(Context::Background(), request)) << sim.Log();
  Result<healthState> health = sim.controller->health(Context::Background());
  ASSERT_TRUE(health) << health.error().Text();

  Result<void> table = Run({});
  ASSERT_TRUE(table) << table.error().Text();
  // Must equal the table of the health read just before the run.
  EXPECT_EQ(out->Text(), formatWindowsHealthTable(*health));
  // The first header carries the profile ID derived from the joined token.
  const std::string id = meshprofile::ProfileID(enrollment::ParseInvite(kToken).value());
  EXPECT_TRUE(out->Text().starts_with("Mesh 1: " + id + "\n")) << out->Text();
  EXPECT_NE(out->Text().find("  Last sync:    ok at "), std::string::npos) << out->Text();

  Result<void> json = Run({"-json"});
  ASSERT_TRUE(json) << json.error().Text();
  ASSERT_TRUE(out->Text().ends_with("}\n")) << out->Text();
  // The printed JSON must parse back into a state equal to the controller's.
  Result<healthState> read = readHealthStateJSON(nlohmann::json::parse(out->Text()));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, *health);
  // Nothing secret is printed: no Mesh Token.
  EXPECT_EQ(out->Text().find(std::string(kToken)), std::string::npos);
}

// Each case may start the server and always stops it afterwards, so the last case meets no service
// at all.
TEST_F(StatusCommandTest, WordsAndAMissingServiceAreRefused) {
  const struct {
    std::vector<std::string> words;
    bool serve;
    std::string error;
  } cases[] = {
      {{"extra"}, true, "status does not accept positional arguments"},
      {{"-json", "extra"}, true, "status does not accept positional arguments"},
      {{"-profile", "x"}, true, "flag provided but not defined: -profile"},
      {{}, false, "the Talvane service is not available"},
  };
  // The cases share one fixture, so Serve and StopServing are paired within each iteration.
  for (const auto& c : cases) {
    if (c.serve) {
      ASSERT_TRUE(sim.Serve(pipes));
    }
    Result<void> ran = Run(c.words);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(), c.error);
    // A refused run writes nothing to standard output.
    EXPECT_EQ(out->Text(), "");
    sim.StopServing();
  }
}

}  // namespace
}  // namespace tvn::program
