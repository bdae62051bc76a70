// Reading the live state of a mesh tunnel at the mesh's limits: 4096 peers
// with 8192 allowed IPs in all, run by the simulated WireGuardNT driver. The
// driver's own report (its configuration encoded as the real driver hands it
// out) and the decoding alone are measured too, to see where the time goes.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/ip_prefix.h"
#include "base/secret.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim/sim_wireguard.h"
#include "platform/windowsbackend/native_tunnel_controller.h"

namespace {

using tvn::windows::AdapterAllowedIP;
using tvn::windows::AdapterConfiguration;
using tvn::windows::AdapterPeer;

constexpr std::string_view kName = "tvn-0123456789";
constexpr std::size_t kPeers = 4096;

template <class T>
T Must(tvn::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}
void Must(const tvn::Result<void>& result) {
  if (!result) std::abort();
}

std::array<std::uint8_t, 32> RandomKey(std::mt19937_64& rng) {
  std::array<std::uint8_t, 32> key{};
  for (std::uint8_t& b : key)
    b = static_cast<std::uint8_t>(rng());
  key[0] |= 1;  // never the all-zero key
  return key;
}

// Two routes per peer (an IPv4 /32 and an IPv6 /128, given in the reverse of
// their canonical order), preshared keys on every other peer, some keepalives.
AdapterConfiguration MakeConfiguration() {
  std::mt19937_64 rng(20250101);
  AdapterConfiguration set;
  set.iface.flags = tvn::windows::kInterfaceHasPrivateKey | tvn::windows::kInterfaceHasListenPort |
                    tvn::windows::kInterfaceReplacePeers;
  set.iface.privateKey = tvn::windows::SecretKeyMaterial(RandomKey(rng));
  set.iface.listenPort = 51820;
  for (std::size_t i = 0; i < kPeers; ++i) {
    AdapterPeer& peer = set.peers.emplace_back();
    peer.flags = tvn::windows::kPeerHasPublicKey | tvn::windows::kPeerReplaceAllowedIPs;
    peer.publicKey = RandomKey(rng);
    if (i % 2 == 0) {
      peer.flags |= tvn::windows::kPeerHasPresharedKey;
      peer.presharedKey = tvn::windows::SecretKeyMaterial(RandomKey(rng));
    }
    if (i % 5 == 0) {
      peer.flags |= tvn::windows::kPeerHasPersistentKeepalive;
      peer.persistentKeepalive = 25;
    }
    const std::size_t n = i + 16;
    peer.allowedIPs = {
        AdapterAllowedIP::From(Must(tvn::IPPrefix::Parse(tvn::Format("fd00::%x/128", n)))),
        AdapterAllowedIP::From(Must(tvn::IPPrefix::Parse(
            tvn::Format("10.%d.%d.%d/32", n >> 16, (n >> 8) & 0xFF, n & 0xFF)))),
    };
  }
  return set;
}

// A machine whose driver runs the tunnel's adapter, up, at the limits.
struct Machine {
  Machine() {
    adapter = Must(driver.CreateAdapter(kName, "WireGuard", std::nullopt));
    const tvn::SecretBytes bytes(
        Must(tvn::windows::EncodeAdapterConfiguration(MakeConfiguration())));
    Must(adapter->SetConfiguration(bytes.Data()));
    Must(adapter->SetState(tvn::windows::AdapterState::kUp));
  }

  tvn::windows::SimWireGuardDriver driver;
  tvn::windows::SimServiceManagerConnector scm{
      std::make_shared<tvn::windows::SimServiceManagerState>()};
  std::unique_ptr<tvn::windows::WireGuardAdapter> adapter;
};

Machine& SharedMachine() {
  static Machine machine;
  return machine;
}

void BM_LiveState(benchmark::State& state) {
  Machine& machine = SharedMachine();
  tvn::windowsbackend::nativeTunnelController controller(
      std::string(kName), std::chrono::milliseconds(200), machine.scm, machine.driver);
  const tvn::Context ctx = tvn::Context::Background();
  for (auto _ : state) {
    tvn::Result<tvn::windowsbackend::liveTunnelState> live = controller.LiveState(ctx);
    if (!live || live->peers.size() != kPeers) std::abort();
    benchmark::DoNotOptimize(live);
  }
}
BENCHMARK(BM_LiveState)->Unit(benchmark::kMillisecond);

// The simulated driver's report alone: what LiveState pays before its own work.
void BM_DriverReport(benchmark::State& state) {
  Machine& machine = SharedMachine();
  for (auto _ : state) {
    tvn::SecretBytes bytes(Must(machine.adapter->GetConfiguration()));
    benchmark::DoNotOptimize(bytes.Data().data());
  }
}
BENCHMARK(BM_DriverReport)->Unit(benchmark::kMillisecond);

void BM_DecodeReport(benchmark::State& state) {
  Machine& machine = SharedMachine();
  const tvn::SecretBytes bytes(Must(machine.adapter->GetConfiguration()));
  for (auto _ : state) {
    AdapterConfiguration decoded = Must(tvn::windows::DecodeAdapterConfiguration(
        bytes.Data(), tvn::windows::AdapterDecoding::kLayoutOnly));
    benchmark::DoNotOptimize(decoded.peers.data());
  }
}
BENCHMARK(BM_DecodeReport)->Unit(benchmark::kMillisecond);

}  // namespace
