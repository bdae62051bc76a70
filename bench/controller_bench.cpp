// The controller at its limits: 32 meshes of 4096 peers and 8190 remote
// routes each, joined and fully synced against a loopback talvane server on
// the simulated machine. Measures one syncAll with nothing changed against
// the SHA-256 of every peer stanza it carries, and the memory the controller
// itself holds. The floor is one bulk SHA-256 of all those stanzas' bytes in
// one buffer, measured in the same run; the ratio printed is the CPU time of
// the thread that runs syncAll, the controller's own work. The loopback
// server runs on threads of its own: what they and any other thread spend
// meanwhile is "others_cpu_ms", kept out of the ratio.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/sha256.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/testing/sim_controller_machine.h"
#include "cmd/talvane/testing/talvane_server_double.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/derive.h"
#include "core/peer/wgquick.h"
#include "floor_ratio.h"

namespace tvn::program {
namespace {

constexpr int kMeshes = 32;
constexpr int kPeers = 4096;

std::string tokenOf(int mesh) {
  return Format("%08x-0000-4000-8000-%012x", 0x7a000000 + mesh, 7919 * (mesh + 1));
}

// A key no X25519 derivation will give: distinct per mesh and member.
std::string memberKey(int mesh, int n) {
  std::vector<std::uint8_t> bytes(32, 0x6b);
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = static_cast<std::uint8_t>(mesh);
  return Base64Encode(bytes);
}

IPPrefix hostIn(const IPPrefix& prefix, std::uint32_t offset) {
  const IPAddr base = prefix.Addr();
  std::vector<std::uint8_t> bytes(base.Bytes().begin(), base.Bytes().end());
  for (std::size_t i = bytes.size(); i-- > 0 && offset != 0; offset >>= 8) {
    const unsigned sum = bytes[i] + (offset & 0xff);
    bytes[i] = static_cast<std::uint8_t>(sum);
    offset += (sum >> 8) << 8;
  }
  IPAddr addr;
  if (bytes.size() == 4) {
    addr = IPAddr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    std::array<std::uint8_t, 16> b16{};
    std::copy(bytes.begin(), bytes.end(), b16.begin());
    addr = IPAddr::From16(b16);
  }
  return IPPrefix::From(addr, bytes.size() == 4 ? 32 : 128);
}

// The other members of a mesh: two host routes each inside the mesh's
// policy, but for the last two, which hold one; 8190 routes in all, as the
// local peer's two bring the tunnel to the 8192 limit.
std::vector<peer::Peer> membersOf(int mesh, const meshprofile::Enrollment& local) {
  IPPrefix v4, v6;
  for (const IPPrefix& permitted : local.Profile().PermittedMeshCIDRs)
    (permitted.Addr().Is4() ? v4 : v6) = permitted;
  std::vector<IPPrefix> own = local.Config().LocalAddresses();
  std::vector<peer::Peer> members;
  std::uint32_t offset = 0x10000;
  for (int n = 0; n < kPeers; ++n) {
    peer::Peer p;
    p.PublicKey = memberKey(mesh, n);
    for (;;) {
      const IPPrefix a = hostIn(v4, offset), b = hostIn(v6, offset);
      ++offset;
      if (std::find(own.begin(), own.end(), a) != own.end() ||
          std::find(own.begin(), own.end(), b) != own.end())
        continue;
      p.AllowedIPs = {a};
      if (n < kPeers - 2) p.AllowedIPs.push_back(b);
      break;
    }
    if (n % 3 == 0) p.Endpoint = Format("192.0.2.%d:%d", 1 + n % 250, 40000 + n);
    if (n % 5 == 0) p.PersistentKeepalive = static_cast<std::uint16_t>(15 + n % 10);
    members.push_back(std::move(p));
  }
  return members;
}

std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

struct world {
  SimControllerMachine m;
  std::unique_ptr<TalvaneServerDouble>& server = m.server;
  std::shared_ptr<windowsstate::Store>& store = m.store;
  std::shared_ptr<windowsController>& controller = m.controller;
  std::size_t stanzaBytes = 0;
  std::vector<std::string> stanzas;
  std::string allStanzas;  // the same bytes in one buffer
  double controllerHeap = 0;
  std::string failure;

  world() {
    if (!m.status) {
      failure = m.status.error().Text();
      return;
    }
    // No relay answers the probe: elections never reach the network.
    controller = m.NewController(std::chrono::microseconds(100));
    for (int mesh = 0; mesh < kMeshes && failure.empty(); ++mesh) {
      joinRequest request;
      request.MeshToken = tokenOf(mesh);
      // A configured endpoint: no discovery, which would need the network.
      request.ListenPort = static_cast<std::uint16_t>(30000 + mesh);
      request.Endpoint = Format("198.51.100.1:%d", 30000 + mesh);
      // Joined first without members, so that the members can be made
      // inside the mesh's policy.
      server->FailRegistrations(503);
      controller->join(Context::Background(), request).IgnoreError();  // fails: no server yet
      server->FailRegistrations(0);
      Result<meshprofile::Enrollment> local =
          store->Load(Context::Background(),
                      meshprofile::ProfileID(enrollment::ParseInvite(tokenOf(mesh)).value()));
      if (!local) {
        failure = local.error().Text();
        break;
      }
      for (const peer::Peer& member : membersOf(mesh, *local)) {
        server->AddMember(tokenOf(mesh), member);
        stanzas.push_back(peer::RenderWGQuick(member));
        stanzaBytes += stanzas.back().size();
      }
    }
    if (!failure.empty()) return;
    allStanzas.reserve(stanzaBytes);
    for (const std::string& stanza : stanzas)
      allStanzas += stanza;
    if (Result<void> synced = controller->syncAll(Context::Background()); !synced) {
      failure = synced.error().Text();
      return;
    }
    // What the controller holds is what goes when it goes; the machine's
    // driver, its stores and the server keep theirs.
    malloc_trim(0);
    const std::size_t held = heapInUse();
    controller.reset();
    malloc_trim(0);
    controllerHeap = static_cast<double>(held - heapInUse());
    controller = m.NewController(std::chrono::microseconds(100));
    if (Result<void> synced = controller->syncAll(Context::Background()); !synced)
      failure = synced.error().Text();
  }
};

world& theWorld() {
  static world* made = new world();  // lives for the whole run
  return *made;
}

void BM_SyncAllUnchanged32Meshes(benchmark::State& state) {
  world& w = theWorld();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  const bench::Floor floor =
      bench::MedianSeconds([&] { benchmark::DoNotOptimize(Sha256(w.allStanzas)); });
  const auto start = bench::Clocks::Now();
  for (auto _ : state) {
    Result<void> synced = w.controller->syncAll(Context::Background());
    if (!synced) {
      state.SkipWithError(synced.error().Text().c_str());
      return;
    }
  }
  bench::ReportRatio(state, bench::Clocks::Now() - start, floor);
  state.counters["controller_heap_MiB"] = w.controllerHeap / (1024.0 * 1024.0);
  state.counters["process_rss_MiB"] = static_cast<double>(residentBytes()) / (1024.0 * 1024.0);
  state.counters["stanza_MiB"] = static_cast<double>(w.stanzaBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SyncAllUnchanged32Meshes)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The floor: the SHA-256 of every stanza syncAll carries.
void BM_SHA256AllStanzas32Meshes(benchmark::State& state) {
  world& w = theWorld();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  for (auto _ : state) {
    Sha256Hasher hasher;
    for (const std::string& stanza : w.stanzas)
      hasher.Update(stanza);
    benchmark::DoNotOptimize(hasher.Finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.stanzaBytes));
}
BENCHMARK(BM_SHA256AllStanzas32Meshes)->Unit(benchmark::kMillisecond);

// The ratio's floor: the same bytes in one buffer, hashed at once.
void BM_SHA256BulkStanzas32Meshes(benchmark::State& state) {
  world& w = theWorld();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(Sha256(w.allStanzas));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.allStanzas.size()));
}
BENCHMARK(BM_SHA256BulkStanzas32Meshes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tvn::program
