// One relay election over the most candidates it probes, with probes that
// answer at once: the cost of ranking and choosing itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/rendezvous/election.h"

namespace {

std::vector<tvn::rendezvous::Candidate> Candidates() {
  std::vector<tvn::rendezvous::Candidate> candidates;
  for (int i = 0; i < 8; ++i) {
    candidates.push_back({"key-" + std::to_string(i) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                          "198.51.100." + std::to_string(i + 1) + ":51820", false});
  }
  return candidates;
}

// Every probe fails, so the election ranks all 8 and probes each.
void BM_ElectEightFailingProbes(benchmark::State& state) {
  const auto candidates = Candidates();
  auto elector = tvn::rendezvous::NewElector(
      std::chrono::seconds(45),
      [](const tvn::Context&, std::string_view) -> tvn::Result<void> {
        return tvn::Error::New("unreachable");
      },
      [] { return tvn::Time::Now(); });
  for (auto _ : state) {
    auto result = elector->Elect(tvn::Context::Background(), "mesh-uuid", candidates);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ElectEightFailingProbes);

// The first-ranked candidate answers; a zero lease forces a new election on
// every call.
void BM_ElectEightCandidates(benchmark::State& state) {
  const auto candidates = Candidates();
  auto elector = tvn::rendezvous::NewElector(
      std::chrono::seconds(0),
      [](const tvn::Context&, std::string_view) -> tvn::Result<void> { return {}; },
      [] { return tvn::Time::Now(); });
  for (auto _ : state) {
    auto result = elector->Elect(tvn::Context::Background(), "mesh-uuid", candidates);
    if (!result) state.SkipWithError("election failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ElectEightCandidates);

}  // namespace
