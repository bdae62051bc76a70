// The controller's pipe: "status" round trips (dial, request, check of the
// client, answer with a 32-mesh menu state, decode) over the simulated pipes,
// served by the real accept loop and connection tasks. The controller only
// hands out a ready state, so what is measured is the pipe and its records.
// Run alone, and with 64 clients at once (each waits for the one free
// instance, retrying every 10 ms like every client of a busy pipe).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"

namespace {

using namespace tvn;
using namespace tvn::program;

constexpr std::size_t kMeshes = 32;
constexpr std::uint32_t kClientProcess = 4242;

menuState fullState() {
  std::vector<menuMesh> meshes;
  for (std::size_t i = 0; i < kMeshes; ++i) {
    menuMesh mesh;
    mesh.ProfileID = Format("mesh-%064x", i);
    mesh.Origin = "https://talvane.example.net";
    mesh.Token = Format("0f6e3a52-1c2b-4d7e-8f90-%012x", i);
    mesh.MachineIdentifier = Format("vpn-%d.example.com", i);
    mesh.IPv4Address = Format("10.%d.2.3/32", i + 1);
    mesh.IPv6Address = Format("fd00:%x::2:3/128", i + 1);
    mesh.AddedAt = "2026-01-02T03:04:05Z";
    mesh.NetworkKeySet = i % 2 == 0;
    meshes.push_back(std::move(mesh));
  }
  return menuState{kMenuStateVersion, std::move(meshes)};
}

// Answers "status" with a ready state; nothing else is asked here.
class statusController : public controllerOperations {
 public:
  explicit statusController(program::menuState state) : state_(std::move(state)) {}
  Result<program::menuState> menuState(const Context&) override { return state_; }
  Result<program::healthState> health(const Context&) override { return unused(); }
  Result<bool> join(const Context&, const joinRequest&) override { return unused(); }
  Result<void> setNetworkKey(const Context&, const std::string&, const std::string&) override {
    return unused();
  }
  Result<void> clearNetworkKey(const Context&, const std::string&) override { return unused(); }
  Result<void> leave(const Context&, const std::string&) override { return unused(); }
  Result<void> syncAll(const Context&) override { return unused(); }
  Result<void> refreshWindowsElections(const Context&) override { return unused(); }
  Result<void> reloadWindowsProfiles(const Context&) override { return unused(); }

 private:
  static Error unused() { return Error::New("not served in this benchmark"); }
  const program::menuState state_;
};

// A machine whose controller serves the pipe on a thread of its own.
class servedMachine {
 public:
  servedMachine() : pipes_(windows::SimClientIdentity{kClientProcess, 1, false}) {
    identity_->SetProcess(kClientProcess, windows::SimProcess{1, false});
    server_.controller = std::make_shared<statusController>(fullState());
    server_.identity = identity_;
    listener_ = listen(pipes_).value();
    serving_ = std::thread([this] { serve(service_.context, *listener_, server_).IgnoreError(); });
  }
  servedMachine(const servedMachine&) = delete;
  servedMachine& operator=(const servedMachine&) = delete;
  ~servedMachine() {
    service_.cancel();
    serving_.join();
    // Connection tasks hold their own reference to the controller.
    while (server_.controller.use_count() > 1)
      std::this_thread::yield();
  }

  windows::NamedPipes& pipes() { return pipes_; }

 private:
  windows::SimNamedPipes pipes_;
  std::shared_ptr<windows::SimProcessIdentity> identity_ =
      std::make_shared<windows::SimProcessIdentity>();
  windowsPipeServer server_;
  CancelContext service_ = WithCancel(Context::Background());
  std::unique_ptr<windows::NamedPipeListener> listener_;
  std::thread serving_;
};

// Set up by the first thread before the timed loop; the loop starts for all
// threads together and ends for all before the first thread tears down.
std::unique_ptr<servedMachine> machine;

void BM_PipeStatusRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) machine = std::make_unique<servedMachine>();
  windowsPipeRequest request;
  request.Operation = "status";
  for (auto _ : state) {
    auto [response, err] = callWindowsController(Context::Background(), machine->pipes(), request);
    if (!err || !response.State.Meshes || response.State.Meshes->size() != kMeshes) {
      state.SkipWithError("status failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) machine.reset();
}
BENCHMARK(BM_PipeStatusRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeStatusRoundTrip)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
