// The development coordination server at the mesh limit: 4096 machines in
// one mesh, each registration answered with the other 4095 (or with no
// changes). Measured in the registry alone (the server's own work), over
// HTTP with a client that only reads the answer, and with the project's
// protocol client, which also parses every stanza.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "cmd/talvane-server/listener.h"
#include "cmd/talvane-server/registry.h"
#include "cmd/talvane-server/service.h"
#include "cmd/talvane-server/test_machines.h"
#include "core/peer/wgquick.h"
#include "net/http_transport.h"
#include "protocol/v1/client.h"

namespace {

using namespace tvn;
using namespace std::chrono_literals;

constexpr std::size_t kMembers = 4096;

class NullOutput final : public Output {
 public:
  void Write(std::string_view) override {}
};

struct Members {
  std::vector<server::testing::TestMachine> machines;
  std::vector<std::string> revisions;  // the revision each last received
};

// A mesh of kMembers machines with endpoints and keepalives. Keys whose
// derived IPv4 address another machine already holds are skipped: with 24
// bits of address, 4096 machines meet such a pair more often than not.
Members Fill(server::Registry& registry, const enrollment::Invite& invite) {
  Members members;
  for (std::uint32_t seed = 1; members.machines.size() < kMembers; ++seed) {
    const std::string endpoint = Format("198.51.%d.%d:51820", (seed >> 8) & 255, seed & 255);
    server::testing::TestMachine machine =
        server::testing::MakeTestMachine(invite, seed, endpoint, 51820).value();
    machine.peer.PersistentKeepalive = 25;
    server::Registration registration;
    registration.mesh = server::MeshKeyOf(invite);
    registration.peer = machine.peer.Clone();
    registration.nodeID = machine.profile.NodeID;
    Result<server::Registered> registered = registry.Register(registration);
    if (!registered) continue;
    members.machines.push_back(std::move(machine));
    members.revisions.push_back(registered->revision);
  }
  return members;
}

struct Server {
  NullOutput discard;
  Logger log{discard};
  server::Registry registry{server::RegistryOptions{.peerExpiry = 24h, .maxMeshes = 4, .now = {}}};
  server::Service service{registry, {}, log};
  std::unique_ptr<server::Listener> listener;
  enrollment::Invite invite = enrollment::GenerateInvite().value();
  Members members = Fill(registry, invite);
  std::string revision;  // the mesh's, once full

  Server() {
    listener = server::Listener::Start({.host = "127.0.0.1", .port = 0}, nullptr,
                                       [this](httplib::Server& s) { service.Install(s); })
                   .value();
    server::Registration again;
    again.mesh = server::MeshKeyOf(invite);
    again.peer = members.machines[0].peer.Clone();
    again.nodeID = members.machines[0].profile.NodeID;
    revision = registry.Register(again).value().revision;
  }
};

Server& Shared() {
  static Server* server = new Server();
  return *server;
}

server::Registration RegistrationOf(const Server& s, std::size_t i, const std::string& revision) {
  server::Registration r;
  r.mesh = server::MeshKeyOf(s.invite);
  r.peer = s.members.machines[i].peer.Clone();
  r.nodeID = s.members.machines[i].profile.NodeID;
  r.revision = revision;
  return r;
}

void Report(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The server's own work for one answer: the lookup, the expiry pass and the
// other members' stanzas written out, under the registry's lock.
void BM_RegistryFullAnswer(benchmark::State& state) {
  Server& s = Shared();
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<server::Registered> answer = s.registry.Register(RegistrationOf(s, i++ % kMembers, ""));
    bytes = answer->peersJSON.size();
    benchmark::DoNotOptimize(answer);
  }
  Report(state, bytes);
}
BENCHMARK(BM_RegistryFullAnswer)->MeasureProcessCPUTime()->UseRealTime();

void BM_RegistryNoChanges(benchmark::State& state) {
  Server& s = Shared();
  std::size_t i = 0;
  for (auto _ : state) {
    Result<server::Registered> answer =
        s.registry.Register(RegistrationOf(s, i++ % kMembers, s.revision));
    if (!answer->noChanges) state.SkipWithError("expected no changes");
    benchmark::DoNotOptimize(answer);
  }
  Report(state, 0);
}
BENCHMARK(BM_RegistryNoChanges)->MeasureProcessCPUTime()->UseRealTime();

// Over HTTP on loopback: the request bodies are made beforehand and the
// answer is read but not parsed, so the time is the server's and the HTTP
// stack's (the client's share included, one client at a time).
void HTTPRegistrations(benchmark::State& state, bool current) {
  Server& s = Shared();
  net::HTTPClientOptions options;
  options.timeout = 30s;
  const std::unique_ptr<net::HTTPClient> http = net::NewHTTPClient(options);
  std::vector<net::HTTPRequest> requests;
  for (std::size_t i = 0; i < 64; ++i) {
    const server::testing::TestMachine& m = s.members.machines[i * 61 % kMembers];
    JSONWriter body;
    body.BeginObject().Key("uuid").String(m.profile.NetworkUUID);
    body.Key("node_id").String(m.profile.NodeID);
    body.Key("peer").String(peer::RenderWGQuick(m.peer));
    if (current) body.Key("revision").String(s.revision);
    body.EndObject();
    net::HTTPRequest request =
        net::NewHTTPRequest("POST", s.listener->URL() + "/peer", body.Take()).value();
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + m.token}};
    requests.push_back(std::move(request));
  }
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<net::HTTPResponse> answer =
        http->Send(Context::Background(), requests[i++ % requests.size()], nullptr);
    if (!answer || answer->status_code != 200) {
      state.SkipWithError("registration failed");
      break;
    }
    Result<std::string> body = answer->Read(Context::Background(), 8 << 20);
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  Report(state, bytes);
}

// Each is measured twice: with the process's CPU time (server and client)
// and with the calling thread's alone (the client); the difference is the
// server's CPU per answer.
void BM_HTTPFullAnswer(benchmark::State& state) {
  HTTPRegistrations(state, false);
}
BENCHMARK(BM_HTTPFullAnswer)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_HTTPFullAnswer)->UseRealTime();

void BM_HTTPNoChanges(benchmark::State& state) {
  HTTPRegistrations(state, true);
}
BENCHMARK(BM_HTTPNoChanges)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_HTTPNoChanges)->UseRealTime();

// What a machine's sync pays end to end: the project's protocol client,
// which checks the answer and parses all 4095 stanzas.
void BM_ProtocolClientRegistration(benchmark::State& state) {
  Server& s = Shared();
  v1::Client client;
  net::HTTPClientOptions options;
  options.timeout = 30s;
  client.HTTPClient = std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(options));
  std::size_t i = 0;
  for (auto _ : state) {
    const server::testing::TestMachine machine =
        server::testing::At(s.members.machines[i++ * 61 % kMembers], s.listener->URL());
    client.TokenSource = [token = machine.token](const Context&,
                                                 const profile::Profile&) -> Result<std::string> {
      return token;
    };
    Result<talvane::Response> answer =
        client.Register(Context::Background(), machine.profile,
                        {.Peer = machine.peer, .Revision = "", .LastUpdated = Time()});
    if (!answer) {
      state.SkipWithError(answer.error().Text().c_str());
      break;
    }
    if (answer->Peers.size() != kMembers - 1) {
      state.SkipWithError("registration answered too few peers");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  Report(state, 0);
}
BENCHMARK(BM_ProtocolClientRegistration)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
