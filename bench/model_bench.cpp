// The mesh model at its limits: a snapshot of 4096 peers holding 8192 routes
// (the local peer's included), the stanzas of 4096 peers parsed and rendered,
// and, as the floor the snapshot path cannot go below, SHA-256 over the bytes
// its digest covers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/ip_prefix.h"
#include "base/sha256.h"
#include "core/peer/peer.h"
#include "core/peer/snapshot.h"
#include "core/peer/wgquick.h"

namespace {

using tvn::IPPrefix;
using tvn::peer::Peer;

struct Mesh {
  std::vector<Peer> peers;  // random order
  Peer local;
  std::vector<IPPrefix> policy;
  std::vector<std::string> stanzas;  // RenderWGQuick of each peer, input order
  std::string digested;              // what HashSnapshot hashes for the sorted peers
};

std::string RandomKey(std::mt19937_64& rng) {
  std::vector<std::uint8_t> raw(32);
  for (std::uint8_t& b : raw)
    b = static_cast<std::uint8_t>(rng());
  raw[0] |= 1;  // never the all-zero key
  return tvn::Base64Encode(raw);
}

IPPrefix MustParse(const std::string& text) {
  tvn::Result<IPPrefix> prefix = IPPrefix::Parse(text);
  if (!prefix) std::abort();
  return *prefix;
}

std::string Endpoint(std::mt19937_64& rng, std::size_t i) {
  switch (i % 3) {
    case 0:
      return tvn::Format("203.0.%d.%d:%d", (rng() % 254) + 1, (rng() % 254) + 1,
                         (rng() % 60000) + 1024);
    case 1:
      return tvn::Format("[2001:db8:%x:%x::%x]:%d", rng() & 0xffff, rng() & 0xffff,
                         (rng() & 0xffff) + 1, (rng() % 60000) + 1024);
    default:
      return tvn::Format("node-%d.mesh.example.com:51820", i);
  }
}

// 4096 remote peers and a local peer with 8192 routes among them: IPv4 /32s in
// 10.0.0.0/8 and IPv6 /128s in fd00::/64, all distinct.
Mesh MakeMesh() {
  std::mt19937_64 rng(20240611);
  Mesh mesh;
  mesh.policy = {MustParse("10.0.0.0/8"), MustParse("fd00::/64")};

  std::vector<std::uint32_t> v4(tvn::peer::kMaxSnapshotRoutes);
  for (std::uint32_t i = 0; i < v4.size(); ++i)
    v4[i] = i + 1;
  std::shuffle(v4.begin(), v4.end(), rng);  // distinct host numbers in random order
  std::size_t next = 0;
  const auto v4_route = [&] {
    const std::uint32_t n = v4[next] * 509 % (1u << 24);  // spread, still distinct
    return MustParse(tvn::Format("10.%d.%d.%d/32", n >> 16, (n >> 8) & 0xFF, n & 0xFF));
  };
  const auto v6_route = [&] {
    return MustParse(tvn::Format("fd00::%x:%x:%x/128", rng() & 0xffff, rng() & 0xffff, v4[next]));
  };

  mesh.local.PublicKey = RandomKey(rng);
  mesh.local.AllowedIPs = {v4_route()};
  ++next;
  mesh.local.AllowedIPs.push_back(v6_route());
  ++next;
  mesh.local.PersistentKeepalive = 25;

  const std::size_t remote_routes = tvn::peer::kMaxSnapshotRoutes - mesh.local.AllowedIPs.size();
  for (std::size_t i = 0; i < tvn::peer::kMaxSnapshotPeers; ++i) {
    Peer peer;
    peer.PublicKey = RandomKey(rng);
    if (i % 2 == 0) peer.PresharedKey = RandomKey(rng);
    // Two routes each, one for the last peers so that the total is exactly the limit.
    const bool two = i < remote_routes - tvn::peer::kMaxSnapshotPeers;
    peer.AllowedIPs.push_back(v4_route());
    ++next;
    if (two) {
      peer.AllowedIPs.push_back(v6_route());
      ++next;
    }
    std::sort(peer.AllowedIPs.begin(), peer.AllowedIPs.end());
    if (i % 4 != 3) peer.Endpoint = Endpoint(rng, i);
    if (i % 5 == 0) peer.PersistentKeepalive = static_cast<std::uint16_t>(i % 2 ? 0 : 25);
    mesh.peers.push_back(std::move(peer));
  }
  std::shuffle(mesh.peers.begin(), mesh.peers.end(), rng);

  for (const Peer& peer : mesh.peers)
    mesh.stanzas.push_back(tvn::peer::RenderWGQuick(peer));

  tvn::Result<tvn::peer::Snapshot> snapshot =
      tvn::peer::PrepareSnapshot(mesh.peers, mesh.local, mesh.policy, true);
  if (!snapshot) std::abort();
  for (const Peer& peer : snapshot->Peers) {
    mesh.digested += tvn::peer::RenderWGQuick(peer);
    mesh.digested.push_back('\0');
  }
  if (tvn::HexEncode(tvn::Sha256(mesh.digested)) != snapshot->Digest) std::abort();
  return mesh;
}

const Mesh& TheMesh() {
  static const Mesh mesh = MakeMesh();
  return mesh;
}

void BM_PrepareSnapshot(benchmark::State& state) {
  const Mesh& mesh = TheMesh();
  for (auto _ : state) {
    tvn::Result<tvn::peer::Snapshot> snapshot =
        tvn::peer::PrepareSnapshot(mesh.peers, mesh.local, mesh.policy, true);
    if (!snapshot) state.SkipWithError(snapshot.error().Text().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mesh.peers.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mesh.digested.size()));
}
BENCHMARK(BM_PrepareSnapshot)->Unit(benchmark::kMicrosecond);

// The parts of the snapshot path, to see where its time goes.
void BM_ValidatePeers(benchmark::State& state) {
  const Mesh& mesh = TheMesh();
  for (auto _ : state) {
    for (const Peer& peer : mesh.peers)
      benchmark::DoNotOptimize(peer.Validate());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mesh.peers.size()));
}
BENCHMARK(BM_ValidatePeers)->Unit(benchmark::kMicrosecond);

void BM_HashSnapshot(benchmark::State& state) {
  const Mesh& mesh = TheMesh();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::peer::HashSnapshot(mesh.peers));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mesh.peers.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mesh.digested.size()));
}
BENCHMARK(BM_HashSnapshot)->Unit(benchmark::kMicrosecond);

void BM_ParseWGQuick(benchmark::State& state) {
  const Mesh& mesh = TheMesh();
  std::int64_t bytes = 0;
  for (const std::string& stanza : mesh.stanzas)
    bytes += static_cast<std::int64_t>(stanza.size());
  for (auto _ : state) {
    for (const std::string& stanza : mesh.stanzas) {
      tvn::Result<Peer> peer = tvn::peer::ParseWGQuick(stanza);
      if (!peer) state.SkipWithError(peer.error().Text().c_str());
      benchmark::DoNotOptimize(peer);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mesh.stanzas.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ParseWGQuick)->Unit(benchmark::kMicrosecond);

void BM_RenderWGQuick(benchmark::State& state) {
  const Mesh& mesh = TheMesh();
  for (auto _ : state) {
    for (const Peer& peer : mesh.peers)
      benchmark::DoNotOptimize(tvn::peer::RenderWGQuick(peer));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mesh.peers.size()));
}
BENCHMARK(BM_RenderWGQuick)->Unit(benchmark::kMicrosecond);

// The floor: SHA-256 over exactly the bytes the snapshot digest covers.
void BM_Sha256Floor(benchmark::State& state) {
  const Mesh& mesh = TheMesh();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::HexEncode(tvn::Sha256(mesh.digested)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mesh.digested.size()));
}
BENCHMARK(BM_Sha256Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
