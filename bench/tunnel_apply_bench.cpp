// The tunnel backend at the mesh's limits on a simulated machine: Apply of a
// 4096-peer, 8192-route snapshot (save, reload and compare, restart of the
// tunnel service that runs the real tunnel runtime, live read and compare)
// and Inspect of the same state, next to their floor: the SHA-256 of the
// snapshot's rendered stanzas, computed in the same run. Each prints its
// ratio to that floor: "ratio" of the wall time, which the tunnel service's
// restart is part of, "cpu_ratio" of the calling thread's CPU time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cmd/talvane/testing/sim_tunnel_machine.h"
#include "cmd/talvane/tunnel/windows_tunnel.h"
#include "core/peer/snapshot.h"
#include "floor_ratio.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windowsbackend/backend.h"
#include "platform/windowsbackend/backend_testing.h"
#include "platform/windowsbackend/native_config_store.h"
#include "platform/windowsbackend/native_tunnel_controller.h"

namespace {

namespace tb = tvn::windowsbackend::testing_backend;
using tvn::Context;

// Short enough that the service's state changes are seen at once; the
// product polls every 200 ms, which would measure the poll, not the work.
constexpr auto kPoll = std::chrono::microseconds(100);

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

// One machine with the tunnel service installed and running.
struct Machine {
  Machine() {
    tvn::Result<tvn::windows::TunnelConfig> config =
        tvn::windows::ParseTunnelConfig(tb::kTunnelName, tb::InterfaceText());
    Check(config.has_value(), "parse");
    tvn::Result<std::string> path = machine.SaveConfig(*config);
    Check(path.has_value(), "save");
    Check(tvn::program::ensureWindowsTunnelService(
              Context::Background(), tb::kTunnelName, *path,
              tvn::program::WindowsTunnelDeps{machine.files, machine.configs, machine.scm, kPoll})
              .has_value(),
          "service");
    tvn::Result<std::unique_ptr<tvn::windowsbackend::Backend>> made =
        tvn::windowsbackend::newBackend(
            std::make_unique<tvn::windowsbackend::nativeConfigStore>(std::string(tb::kTunnelName),
                                                                     machine.configs),
            std::make_unique<tvn::windowsbackend::nativeTunnelController>(
                std::string(tb::kTunnelName), kPoll, machine.scm, driver),
            tb::TestOptions());
    Check(made.has_value(), "backend");
    backend = std::move(*made);
  }

  tvn::program::SimTunnelMachine machine;
  tvn::windows::SimWireGuardDriver driver{machine.driverState};
  std::unique_ptr<tvn::windowsbackend::Backend> backend;
};

// Two snapshots that share nothing, so every Apply changes every peer.
const std::vector<tvn::peer::Snapshot>& Snapshots() {
  static const std::vector<tvn::peer::Snapshot> snapshots = {tb::SnapshotOf(tb::LimitPeers(0)),
                                                             tb::SnapshotOf(tb::LimitPeers(1))};
  return snapshots;
}

tvn::bench::Floor SnapshotFloor() {
  return tvn::bench::MedianSeconds(
      [] { benchmark::DoNotOptimize(tvn::peer::HashSnapshot(Snapshots()[0].Peers)); });
}

void BM_SnapshotSHA256Floor(benchmark::State& state) {
  const tvn::peer::Snapshot& snapshot = Snapshots()[0];
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::peer::HashSnapshot(snapshot.Peers));
}
BENCHMARK(BM_SnapshotSHA256Floor)->Unit(benchmark::kMillisecond);

void BM_Apply4096Peers8192Routes(benchmark::State& state) {
  Machine m;
  std::size_t next = 0;
  const tvn::bench::Floor floor = SnapshotFloor();
  const auto start = tvn::bench::Clocks::Now();
  for (auto _ : state) {
    tvn::Result<void> applied = m.backend->Apply(Context::Background(), Snapshots()[next]);
    Check(applied.has_value(), "apply");
    next ^= 1;
  }
  tvn::bench::ReportRatio(state, tvn::bench::Clocks::Now() - start, floor);
}
BENCHMARK(BM_Apply4096Peers8192Routes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local peer's prefixes count toward the route limit, so Inspect's
// snapshot holds 8190 remote routes.
void BM_Inspect4096Peers8190Routes(benchmark::State& state) {
  Machine m;
  std::vector<tvn::peer::Peer> peers = tb::LimitPeers(0);
  peers[0].AllowedIPs.resize(1);
  peers[1].AllowedIPs.resize(1);
  const tvn::peer::Snapshot snapshot = tb::SnapshotOf(peers);
  Check(m.backend->Apply(Context::Background(), snapshot).has_value(), "apply");
  tvn::reconcile::Inspection inspection;
  inspection.ExpectedDigest = snapshot.Digest;
  inspection.AdvertisedPeer = tb::LocalPeer();
  inspection.PermittedMeshCIDRs = tb::MeshPolicy();
  const tvn::bench::Floor floor = SnapshotFloor();
  const auto start = tvn::bench::Clocks::Now();
  for (auto _ : state)
    Check(m.backend->Inspect(Context::Background(), inspection).has_value(), "inspect");
  tvn::bench::ReportRatio(state, tvn::bench::Clocks::Now() - start, floor);
}
BENCHMARK(BM_Inspect4096Peers8190Routes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
