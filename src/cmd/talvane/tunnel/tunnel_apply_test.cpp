// The whole Windows tunnel path on one simulated machine: the tunnel service
// installed by ensureWindowsTunnelService runs the real tunnel runtime, the
// backend saves, restarts and compares through the real controller, and what
// the driver and the interface run is read back from the machine itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/format.h"
#include "cmd/talvane/testing/sim_tunnel_machine.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"
#include "core/peer/snapshot.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windowsbackend/backend.h"
#include "platform/windowsbackend/backend_testing.h"
#include "platform/windowsbackend/native_backend.h"
#include "platform/windowsbackend/native_config_store.h"
#include "platform/windowsbackend/native_tunnel_controller.h"

namespace tvn::program {
namespace {

namespace tb = windowsbackend::testing_backend;
using windows::ServiceState;

constexpr auto kPoll = std::chrono::milliseconds(2);

// The raw bytes of a peer's public key, as the driver's hooks take them.
std::array<std::uint8_t, 32> KeyOf(const peer::Peer& p) {
  std::array<std::uint8_t, 32> key{};
  Result<std::vector<std::uint8_t>> bytes = Base64Decode(p.PublicKey);
  if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

class TunnelApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<windows::TunnelConfig> config =
        windows::ParseTunnelConfig(tb::kTunnelName, tb::InterfaceText());
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    Result<std::string> path = machine.SaveConfig(*config);
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    configPath = *path;
    ASSERT_TRUE(
        ensureWindowsTunnelService(Context::Background(), tb::kTunnelName, configPath, Deps())
            .has_value());
  }

  WindowsTunnelDeps Deps() {
    return WindowsTunnelDeps{machine.files, machine.configs, machine.scm, kPoll};
  }

  // A backend over the machine's own facilities, polling fast.
  std::unique_ptr<windowsbackend::Backend> NewBackend(std::string networkKey = "") {
    Result<std::unique_ptr<windowsbackend::Backend>> backend = windowsbackend::newBackend(
        std::make_unique<windowsbackend::nativeConfigStore>(std::string(tb::kTunnelName),
                                                            machine.configs),
        std::make_unique<windowsbackend::nativeTunnelController>(
            std::string(tb::kTunnelName), kPoll, machine.scm, controllerDriver),
        tb::TestOptions(std::move(networkKey)));
    EXPECT_TRUE(backend.has_value()) << backend.error().Text();
    return backend ? std::move(*backend) : nullptr;
  }

  std::uint32_t ServicePid() {
    const std::string name = windows::ServiceNameOfTunnel(tb::kTunnelName).value();
    std::optional<windows::SimServiceRecord> record = machine.scmState->Find(name);
    return record ? record->status.processId : 0;
  }

  // What the driver runs, decoded from the adapter the runtime made.
  windows::AdapterConfiguration DriverConfig() {
    std::optional<windows::SimAdapterInfo> adapter = machine.driverState->Adapter(tb::kTunnelName);
    EXPECT_TRUE(adapter.has_value());
    EXPECT_EQ(adapter->state, windows::AdapterState::kUp);
    return adapter ? adapter->configuration : windows::AdapterConfiguration();
  }

  // The peers stored in the protected file, read through a store of its own.
  std::vector<peer::Peer> StoredPeers() {
    windowsbackend::nativeConfigStore store(std::string(tb::kTunnelName), machine.configs);
    Result<windowsbackend::tunnelConfig> config = store.Load(Context::Background());
    EXPECT_TRUE(config.has_value());
    return config ? config->peers : std::vector<peer::Peer>();
  }

  // The routes of the tunnel's interface, as a sorted set.
  std::vector<IPPrefix> InterfaceRoutes() {
    std::optional<windows::SimAdapterInfo> adapter = machine.driverState->Adapter(tb::kTunnelName);
    if (!adapter) return {};
    std::vector<IPPrefix> routes = machine.ipState->Routes(adapter->luid);
    std::sort(routes.begin(), routes.end(), peer::PrefixLess);
    return routes;
  }

  static std::vector<IPPrefix> RoutesOf(const peer::Snapshot& snapshot) {
    std::vector<IPPrefix> routes;
    for (const peer::Peer& p : snapshot.Peers)
      routes.insert(routes.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
    std::sort(routes.begin(), routes.end(), peer::PrefixLess);
    return routes;
  }

  // The running tunnel is exactly `snapshot` (with `networkKey` as every
  // peer's preshared key): file, driver, and routes.
  void ExpectRunning(const peer::Snapshot& snapshot, const std::string& networkKey = "") {
    std::vector<peer::Peer> expected;
    for (const peer::Peer& p : snapshot.Peers) {
      peer::Peer copy = p.Clone();
      copy.PresharedKey = networkKey;
      expected.push_back(std::move(copy));
    }
    std::vector<peer::Peer> stored = StoredPeers();
    std::sort(stored.begin(), stored.end(),
              [](const peer::Peer& a, const peer::Peer& b) { return a.PublicKey < b.PublicKey; });
    EXPECT_TRUE(stored == expected) << "stored peers differ";

    const windows::AdapterConfiguration driver = DriverConfig();
    ASSERT_EQ(driver.peers.size(), snapshot.Peers.size());
    EXPECT_EQ(driver.iface.listenPort, tb::kListenPort);
    EXPECT_EQ(InterfaceRoutes(), RoutesOf(snapshot));

    windowsbackend::nativeTunnelController controller(std::string(tb::kTunnelName), kPoll,
                                                      machine.scm, controllerDriver);
    Result<windowsbackend::liveTunnelState> live = controller.LiveState(Context::Background());
    ASSERT_TRUE(live.has_value()) << live.error().Text();
    EXPECT_EQ(live->publicKey, tb::kPublicKey);
    ASSERT_EQ(live->peers.size(), snapshot.Peers.size());
  }

  Result<void> InspectAgainst(windowsbackend::Backend& backend, const peer::Snapshot& snapshot) {
    reconcile::Inspection inspection;
    inspection.ExpectedDigest = snapshot.Digest;
    inspection.AdvertisedPeer = tb::LocalPeer();
    inspection.PermittedMeshCIDRs = tb::MeshPolicy();
    return backend.Inspect(Context::Background(), inspection);
  }

  SimTunnelMachine machine;
  // The controller's own user of the machine's driver, as in the controller
  // service's process.
  windows::SimWireGuardDriver controllerDriver{machine.driverState};
  std::string configPath;
};

TEST_F(TunnelApplyTest, NativeBackendAppliesThroughTheTunnelService) {
  Result<std::unique_ptr<windowsbackend::Backend>> backend = windowsbackend::NewNative(
      tb::TestOptions(tb::NetworkKey(1)), machine.configs, machine.scm, controllerDriver);
  ASSERT_TRUE(backend.has_value()) << backend.error().Text();
  std::vector<peer::Peer> peers = {tb::RemotePeer(1, 1, 2), tb::RemotePeer(2, 3)};
  peers[0].Endpoint = "192.0.2.7:51820";
  peers[1].PersistentKeepalive = 25;
  const peer::Snapshot snapshot = tb::SnapshotOf(peers);
  const std::uint32_t before = ServicePid();

  ASSERT_TRUE((*backend)->Apply(Context::Background(), snapshot).has_value());
  EXPECT_NE(ServicePid(), before) << "the service was not restarted";
  ExpectRunning(snapshot, tb::NetworkKey(1));
  Result<void> inspected = InspectAgainst(**backend, snapshot);
  EXPECT_TRUE(inspected.has_value()) << inspected.error().Text();

  // The empty snapshot: the tunnel runs with no peers.
  const peer::Snapshot empty = tb::SnapshotOf({});
  ASSERT_TRUE((*backend)->Apply(Context::Background(), empty).has_value());
  ExpectRunning(empty);
}

// A peer whose endpoint host name does not resolve: the tunnel runs that peer
// without an endpoint, which the live comparison (endpoints are the driver's
// to learn) does not count as drift, so the Apply commits and verifies, and
// the stored peer keeps its host name for the next start.
TEST_F(TunnelApplyTest, AnEndpointThatDoesNotResolveIsAppliedAndVerified) {
  std::unique_ptr<windowsbackend::Backend> backend = NewBackend(tb::NetworkKey(2));
  ASSERT_NE(backend, nullptr);
  std::vector<peer::Peer> peers = {tb::RemotePeer(1, 1, 2), tb::RemotePeer(2, 3)};
  peers[0].Endpoint = "nonexistent.invalid:51820";
  peers[0].PersistentKeepalive = 25;
  peers[1].Endpoint = "192.0.2.7:51820";
  const peer::Snapshot snapshot = tb::SnapshotOf(peers);
  const std::uint32_t before = ServicePid();

  Result<void> applied = backend->Apply(Context::Background(), snapshot);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  EXPECT_NE(ServicePid(), before) << "the service was not restarted";
  ExpectRunning(snapshot, tb::NetworkKey(2));
  Result<void> inspected = InspectAgainst(*backend, snapshot);
  EXPECT_TRUE(inspected.has_value()) << inspected.error().Text();

  const windows::AdapterConfiguration driver = DriverConfig();
  for (const windows::AdapterPeer& running : driver.peers) {
    const bool unresolved = running.publicKey == KeyOf(peers[0]);
    SCOPED_TRACE(unresolved ? "unresolved peer" : "peer with an address");
    EXPECT_EQ(running.endpoint.Address().has_value(), !unresolved);
    EXPECT_EQ(running.persistentKeepalive, unresolved ? 25 : 0);
  }
  EXPECT_NE(machine.LogText().find("endpoint host \"nonexistent.invalid\" does not resolve"),
            std::string::npos)
      << machine.LogText();
}

// At the limits: applied and verified, replaced by another snapshot that
// shares nothing with it, then a third one is rolled back by a driver fault
// and the second is proven back in the file and in the driver.
TEST_F(TunnelApplyTest, LimitsAppliedReplacedAndRolledBack) {
  std::unique_ptr<windowsbackend::Backend> backend = NewBackend(tb::NetworkKey(7));
  ASSERT_NE(backend, nullptr);

  const std::vector<peer::Peer> first = tb::LimitPeers(0);
  const peer::Snapshot a = tb::SnapshotOf(first);
  ASSERT_EQ(a.Peers.size(), 4096u);
  ASSERT_EQ(RoutesOf(a).size(), 8192u);
  Result<void> applied = backend->Apply(Context::Background(), a);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  ExpectRunning(a, tb::NetworkKey(7));

  const peer::Snapshot b = tb::SnapshotOf(tb::LimitPeers(1));
  applied = backend->Apply(Context::Background(), b);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  ExpectRunning(b, tb::NetworkKey(7));

  // The runtime's next driver configuration fails: the candidate never runs,
  // the service falls back to stopped, and the rollback brings b back.
  machine.driverState->FailNext(windows::SimDriverOperation::kSetConfiguration, 31);
  const peer::Snapshot c = tb::SnapshotOf(tb::LimitPeers(2));
  Result<void> failed = backend->Apply(Context::Background(), c);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "activating candidate WireGuard config failed; previous protected config was saved "
            "and its tunnel identity, listen port, and peers were restored and verified: "
            "restarting WireGuard tunnel service: WireGuard tunnel service stopped before "
            "reaching running state");
  ExpectRunning(b, tb::NetworkKey(7));
}

// Inspect at the limits: the local peer's two prefixes count toward the route
// limit, so the remote peers hold 8190. Then the driver drifts from the file.
TEST_F(TunnelApplyTest, InspectAtTheLimits) {
  std::unique_ptr<windowsbackend::Backend> backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  std::vector<peer::Peer> peers = tb::LimitPeers(0);
  peers[0].AllowedIPs.resize(1);
  peers[1].AllowedIPs.resize(1);
  const peer::Snapshot snapshot = tb::SnapshotOf(peers);
  ASSERT_EQ(RoutesOf(snapshot).size(), 8190u);
  ASSERT_TRUE(backend->Apply(Context::Background(), snapshot).has_value());
  Result<void> inspected = InspectAgainst(*backend, snapshot);
  EXPECT_TRUE(inspected.has_value()) << inspected.error().Text();

  const peer::Peer& drifting = snapshot.Peers[snapshot.Peers.size() / 2];
  machine.driverState->ReportKeepalive(std::string(tb::kTunnelName), KeyOf(drifting), 99);
  inspected = InspectAgainst(*backend, snapshot);
  ASSERT_FALSE(inspected.has_value());
  EXPECT_EQ(inspected.error().Text(),
            Format("live WireGuardNT state: peer %s persistent keepalive is 99, want %d",
                   drifting.PublicKey, drifting.PersistentKeepalive.value_or(0)));
}

// The driver runs something other than the candidate: the live comparison
// fails, and the rollback proves the previous peers back.
TEST_F(TunnelApplyTest, LiveDriftRollsBack) {
  std::unique_ptr<windowsbackend::Backend> backend = NewBackend();
  ASSERT_NE(backend, nullptr);
  const peer::Snapshot before = tb::SnapshotOf(std::vector<peer::Peer>{tb::RemotePeer(1, 1)});
  ASSERT_TRUE(backend->Apply(Context::Background(), before).has_value());

  peer::Peer dropped = tb::RemotePeer(2, 2);
  const peer::Snapshot candidate =
      tb::SnapshotOf(std::vector<peer::Peer>{tb::RemotePeer(1, 1), dropped});
  machine.driverState->DropReportedPeer(std::string(tb::kTunnelName), KeyOf(dropped));

  Result<void> failed = backend->Apply(Context::Background(), candidate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "activating candidate WireGuard config failed; previous protected config was saved "
            "and its tunnel identity, listen port, and peers were restored and verified: "
            "verifying live WireGuardNT state: peer count is 1, want 2");
  ExpectRunning(before);
}

}  // namespace
}  // namespace tvn::program
