// The protected tunnel configuration at the mesh's limits: 4096 peers with
// 8192 allowed IPs in all, saved to and loaded from the store of a simulated
// machine (real files in a temporary directory, real authenticated
// encryption), then loaded as the tunnel backend sees it. The text and the
// encryption alone are measured too, to see where the time goes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/ip_prefix.h"
#include "core/peer/peer.h"
#include "platform/windows/config_store.h"
#include "platform/windows/sim_config_store_test.h"
#include "platform/windows/tunnel_config_text.h"
#include "platform/windowsbackend/native_config_store.h"

namespace {

using tvn::IPPrefix;
using tvn::windows::TunnelConfig;
using tvn::windows::TunnelPeer;

// The name the store saves the configuration under and loads it by, in every benchmark here.
constexpr std::string_view kName = "tvn-0123456789";
constexpr std::size_t kPeers = 4096;
constexpr std::size_t kRoutes = 8192;

// Aborts instead of returning an error, because every text built in this file is meant to parse.
IPPrefix MustParse(const std::string& text) {
  tvn::Result<IPPrefix> prefix = IPPrefix::Parse(text);
  if (!prefix) std::abort();
  return *prefix;
}

tvn::windows::KeyBytes RandomKey(std::mt19937_64& rng) {
  tvn::windows::KeyBytes key{};
  for (std::uint8_t& b : key)
    b = static_cast<std::uint8_t>(rng());
  key[0] |= 1;  // never the all-zero key
  return key;
}

// Two canonical routes per peer (an IPv4 /32 and an IPv6 /128), preshared keys
// on every other peer, endpoints of the three kinds, some keepalives.
TunnelConfig MakeConfig() {
  // A fixed seed gives the same keys on every run, so results from different runs compare.
  std::mt19937_64 rng(20250101);
  TunnelConfig config;
  config.name = kName;
  config.iface.privateKey = tvn::windows::SecretKey(RandomKey(rng));
  config.iface.addresses = {MustParse("10.1.2.3/32"), MustParse("fd00::1/128")};
  config.iface.listenPort = 51820;
  config.iface.dns = {"192.0.2.53"};
  for (std::size_t i = 0; i < kPeers; ++i) {
    TunnelPeer peer;
    peer.publicKey = RandomKey(rng);
    if (i % 2 == 0) peer.presharedKey = tvn::windows::SecretKey(RandomKey(rng));
    const std::size_t n = i + 16;
    peer.allowedIPs = {MustParse(tvn::Format("10.%d.%d.%d/32", n >> 16, (n >> 8) & 0xFF, n & 0xFF)),
                       MustParse(tvn::Format("fd00::%x/128", n))};
    // By i % 4: 0 gives an IPv4 endpoint, 1 an IPv6 endpoint, 2 a host name, and 3 no endpoint.
    switch (i % 4) {
      case 0:
        peer.endpoint = {tvn::Format("203.0.%d.%d", (i >> 8) & 0xFF, i & 0xFF), 51820};
        break;
      case 1:
        peer.endpoint = {tvn::Format("2001:db8::%x", i + 1), 51820};
        break;
      case 2:
        peer.endpoint = {tvn::Format("node-%d.mesh.example.com", i), 51820};
        break;
      default:
        break;
    }
    // Every fifth peer gets a keepalive of 25.
    if (i % 5 == 0) peer.persistentKeepalive = 25;
    config.peers.push_back(std::move(peer));
  }
  return config;
}

// Built once, it holds the simulated machine, the configuration, and the sizes the benchmarks
// report. Its constructor checks the route total, renders the text to learn its size, and saves
// the configuration once so every load benchmark finds a file. It then reads the stored file back
// to learn the on-disk size.
struct Machine {
  tvn::windows::testing_config::SimConfigMachine sim;
  TunnelConfig config = MakeConfig();
  std::size_t textBytes = 0;
  std::size_t fileBytes = 0;

  Machine() {
    std::size_t routes = 0;
    for (const TunnelPeer& peer : config.peers)
      routes += peer.allowedIPs.size();
    // Two routes for each of 4096 peers must add up to exactly kRoutes (8192); any other total
    // aborts before anything is measured.
    if (routes != kRoutes) std::abort();
    tvn::Result<tvn::SecretBytes> text = tvn::windows::RenderTunnelConfig(config);
    if (!text) std::abort();
    textBytes = text->Size();
    if (!sim.store().Save(config, true)) std::abort();
    tvn::Result<std::string> path = sim.store().Path(kName);
    if (!path) std::abort();
    tvn::Result<std::vector<std::uint8_t>> blob = sim.sim().ReadFile(*path);
    if (!blob) std::abort();
    fileBytes = blob->size();
  }
};

// A function-local static, so the costly setup runs once, on first use, and all benchmarks share
// the same machine and stored file.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_RenderTunnelConfig(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    tvn::Result<tvn::SecretBytes> text = tvn::windows::RenderTunnelConfig(machine.config);
    // The bytes processed use the text size recorded at setup, not the size of each render.
    if (!text) state.SkipWithError(text.error().Text().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(machine.textBytes));
}
BENCHMARK(BM_RenderTunnelConfig)->Unit(benchmark::kMillisecond);

void BM_ParseTunnelConfig(benchmark::State& state) {
  Machine& machine = TheMachine();
  // The text is rendered once before the loop, so only parsing is timed.
  tvn::Result<tvn::SecretBytes> text = tvn::windows::RenderTunnelConfig(machine.config);
  if (!text) std::abort();
  for (auto _ : state) {
    tvn::Result<TunnelConfig> config = tvn::windows::ParseTunnelConfig(kName, text->View());
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(machine.textBytes));
}
BENCHMARK(BM_ParseTunnelConfig)->Unit(benchmark::kMillisecond);

// The encryption floor: protecting and opening the text alone.
void BM_ProtectUnprotect(benchmark::State& state) {
  // Each iteration protects the rendered text under kName in user scope and opens the result at
  // once. No file is touched, which gives the cost the store adds on top of encryption.
  Machine& machine = TheMachine();
  tvn::Result<tvn::SecretBytes> text = tvn::windows::RenderTunnelConfig(machine.config);
  if (!text) std::abort();
  for (auto _ : state) {
    tvn::Result<std::vector<std::uint8_t>> blob =
        machine.sim.protection().Protect(text->Data(), kName, tvn::windows::ProtectionScope::kUser);
    if (!blob) state.SkipWithError(blob.error().Text().c_str());
    tvn::Result<tvn::windows::Unprotected> opened = machine.sim.protection().Unprotect(*blob);
    if (!opened) state.SkipWithError(opened.error().Text().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(machine.textBytes));
}
BENCHMARK(BM_ProtectUnprotect)->Unit(benchmark::kMillisecond);

void BM_ConfigStoreSave(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    // Each iteration rewrites the same configuration to the same file. The bytes processed count
    // the stored file, and the two counters set text size beside file size.
    tvn::Result<void> saved = machine.sim.store().Save(machine.config, true);
    if (!saved) state.SkipWithError(saved.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(machine.fileBytes));
  state.counters["text_bytes"] = static_cast<double>(machine.textBytes);
  state.counters["file_bytes"] = static_cast<double>(machine.fileBytes);
}
BENCHMARK(BM_ConfigStoreSave)->Unit(benchmark::kMillisecond);

void BM_ConfigStoreLoad(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    // Loads the file written at setup or by the last save, reading and opening it and parsing the
    // text.
    tvn::Result<TunnelConfig> config = machine.sim.store().Load(kName);
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(machine.fileBytes));
}
BENCHMARK(BM_ConfigStoreLoad)->Unit(benchmark::kMillisecond);

void BM_ConfigStoreSaveLoad(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    // Each iteration is one save followed by one load of the same name; no bytes are set, so only
    // time per round trip is reported.
    tvn::Result<void> saved = machine.sim.store().Save(machine.config, true);
    if (!saved) state.SkipWithError(saved.error().Text().c_str());
    tvn::Result<TunnelConfig> config = machine.sim.store().Load(kName);
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigStoreSaveLoad)->Unit(benchmark::kMillisecond);

// What the tunnel backend pays on every operation: the load with every
// stored peer converted to its canonical form and validated.
void BM_NativeConfigStoreLoad(benchmark::State& state) {
  Machine& machine = TheMachine();
  // A backend store over the simulated machine's store. The items counted are peers, so the time
  // reads per peer converted.
  tvn::windowsbackend::nativeConfigStore store(std::string(kName), machine.sim.store());
  const tvn::Context ctx = tvn::Context::Background();
  for (auto _ : state) {
    tvn::Result<tvn::windowsbackend::tunnelConfig> config = store.Load(ctx);
    if (!config) state.SkipWithError(config.error().Text().c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPeers));
}
BENCHMARK(BM_NativeConfigStoreLoad)->Unit(benchmark::kMillisecond);

// Building the candidate of an apply: the mesh's peers into the stored form.
void BM_NativeConfigStoreWithPeers(benchmark::State& state) {
  Machine& machine = TheMachine();
  tvn::windowsbackend::nativeConfigStore store(std::string(kName), machine.sim.store());
  // Loaded once, before the loop. WithPeers then receives the loaded configuration together with
  // its own peers, so each candidate carries the same 4096 peers back.
  tvn::Result<tvn::windowsbackend::tunnelConfig> loaded = store.Load(tvn::Context::Background());
  if (!loaded) std::abort();
  for (auto _ : state) {
    tvn::Result<tvn::windowsbackend::tunnelConfig> candidate =
        store.WithPeers(*loaded, loaded->peers);
    if (!candidate) state.SkipWithError(candidate.error().Text().c_str());
    benchmark::DoNotOptimize(candidate);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPeers));
}
BENCHMARK(BM_NativeConfigStoreWithPeers)->Unit(benchmark::kMillisecond);

}  // namespace
