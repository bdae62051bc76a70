// The controller state store: reading all 32 enrollments (the most a state
// holds) from a protected file on a simulated machine, next to its floor in
// the same run, the work no reader can skip: one decryption of the file and
// one X25519 base-point multiplication per enrollment (each record is
// trusted only once its public key is derived again).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/x25519.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windowsstate/disk_state.h"
#include "platform/windowsstate/store.h"

namespace {

constexpr int kEnrollments = 32;
constexpr std::string_view kRoot = R"(C:\ProgramData\Quenlor\Talvane)";
constexpr std::string_view kStatePath =
    R"(C:\ProgramData\Quenlor\Talvane\controller-state-v1.dpapi)";

// A simulated machine in a fresh host directory with a full state.
class Machine {
 public:
  Machine()
      : dir_(std::filesystem::temp_directory_path() /
             ("tvn-state-bench-" + std::to_string(std::random_device{}()))),
        files_((std::filesystem::create_directories(dir_), dir_)) {
    store_ = tvn::windowsstate::New(files_, protection_, kRoot).value();
    const tvn::Context ctx = tvn::Context::Background();
    for (int i = 0; i < kEnrollments; ++i) {
      const tvn::meshprofile::Enrollment enrollment =
          tvn::meshprofile::NewWithOptions(
              "https://talvane.example.net", tvn::Time::Now(),
              tvn::enrollment::GenerateInvite().value(), tvn::GenerateX25519PrivateKey().value(),
              {.Endpoint = "vpn.example.com:" + std::to_string(50000 + i),
               .PersistentKeepalive = 25,
               .ListenPort = static_cast<std::uint16_t>(50000 + i)})
              .value();
      store_->SaveIfAbsent(ctx, enrollment).value();
      keys_.push_back(enrollment.PrivateKey().Bytes());
    }
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  tvn::windowsstate::Store& store() { return *store_; }
  tvn::windows::SimFiles& files() { return files_; }
  tvn::windows::SimDataProtection& protection() { return protection_; }
  const std::vector<tvn::Key25519>& keys() const { return keys_; }

 private:
  std::filesystem::path dir_;
  tvn::windows::SimFiles files_;
  tvn::windows::SimDataProtection protection_;
  std::shared_ptr<tvn::windowsstate::Store> store_;
  std::vector<tvn::Key25519> keys_;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_LoadAll32(benchmark::State& state) {
  Machine& machine = TheMachine();
  const tvn::Context ctx = tvn::Context::Background();
  for (auto _ : state) {
    tvn::Result<std::vector<tvn::meshprofile::Enrollment>> all = machine.store().LoadAll(ctx);
    if (!all || all->size() != kEnrollments) state.SkipWithError("LoadAll failed");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_LoadAll32)->Unit(benchmark::kMillisecond);

// The floor: one decryption of the same file and 32 base-point
// multiplications.
void BM_Floor32(benchmark::State& state) {
  Machine& machine = TheMachine();
  const std::vector<std::uint8_t> blob = machine.files().ReadFile(kStatePath).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(machine.protection().Unprotect(blob));
    for (const tvn::Key25519& key : machine.keys())
      benchmark::DoNotOptimize(tvn::X25519BasePoint(key));
  }
}
BENCHMARK(BM_Floor32)->Unit(benchmark::kMillisecond);

// The parts of the floor and of the rest, to see where LoadAll's time goes.
void BM_X25519BasePoint(benchmark::State& state) {
  const tvn::Key25519 key = TheMachine().keys().front();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::X25519BasePoint(key));
}
BENCHMARK(BM_X25519BasePoint)->Unit(benchmark::kMicrosecond);

void BM_Unprotect(benchmark::State& state) {
  Machine& machine = TheMachine();
  const std::vector<std::uint8_t> blob = machine.files().ReadFile(kStatePath).value();
  for (auto _ : state)
    benchmark::DoNotOptimize(machine.protection().Unprotect(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_Unprotect)->Unit(benchmark::kMicrosecond);

// Reading the file without decrypting or verifying it.
void BM_ReadStateFile(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(machine.files().Lstat(kStatePath));
    benchmark::DoNotOptimize(machine.files().Attributes(kStatePath));
    benchmark::DoNotOptimize(machine.files().ReadFile(kStatePath));
  }
}
BENCHMARK(BM_ReadStateFile)->Unit(benchmark::kMicrosecond);

// Verifying the decrypted text: strict JSON and every record rebuilt.
void BM_DecodeState32(benchmark::State& state) {
  Machine& machine = TheMachine();
  const std::vector<std::uint8_t> blob = machine.files().ReadFile(kStatePath).value();
  const tvn::windows::Unprotected opened = machine.protection().Unprotect(blob).value();
  for (auto _ : state)
    benchmark::DoNotOptimize(tvn::windowsstate::decodeState(opened.plaintext.View()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * opened.plaintext.Size()));
}
BENCHMARK(BM_DecodeState32)->Unit(benchmark::kMillisecond);

}  // namespace
