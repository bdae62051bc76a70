// What a benchmark needs to print its own ratio to a floor measured in the
// same run: the wall, process and thread clocks around its loop, and the
// median time of the floor's work. Benchmarks on a shared machine compare
// ratios, which a busy neighbour moves far less than times.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tvn::bench {

// Seconds spent so far by the clocks a benchmark splits its time by.
struct Clocks {
  double wall = 0;
  double process = 0;  // every thread of the process
  double thread = 0;   // the calling thread alone

  static double Of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

  static Clocks Now() {
    return {
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
        Of(CLOCK_PROCESS_CPUTIME_ID), Of(CLOCK_THREAD_CPUTIME_ID)};
  }

  Clocks operator-(const Clocks& earlier) const {
    return {wall - earlier.wall, process - earlier.process, thread - earlier.thread};
  }
};

// The medians of the wall time and of the calling thread's CPU time of
// `runs` calls of `work`, in seconds, after one call that warms caches and
// allocator. On a busy machine the wall time takes in other processes'
// turns; the CPU time does not.
struct Floor {
  double wall = 0;
  double cpu = 0;
};

template <class Work>
Floor MedianSeconds(Work&& work, int runs = 9) {
  work();
  std::vector<double> walls, cpus;
  walls.reserve(static_cast<std::size_t>(runs));
  cpus.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const Clocks start = Clocks::Now();
    work();
    const Clocks spent = Clocks::Now() - start;
    walls.push_back(spent.wall);
    cpus.push_back(spent.thread);
  }
  const auto median = [&](std::vector<double>& times) {
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    return times[static_cast<std::size_t>(runs / 2)];
  };
  return {median(walls), median(cpus)};
}

// Counters for the time per iteration of each clock and its ratio to the
// floor: "ratio" is the wall time's to the floor's wall time, "cpu_ratio"
// the calling thread's CPU time's (its own work, without any other thread of
// the process) to the floor's CPU time, "process_cpu_ratio" that of every
// thread's, and "others_cpu_ms" what the process's other threads spent
// meanwhile.
inline void ReportRatio(benchmark::State& state, const Clocks& spent, const Floor& floor) {
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["floor_cpu_ms"] = floor.cpu * 1e3;
  state.counters["wall_ms"] = spent.wall / n * 1e3;
  state.counters["cpu_ms"] = spent.thread / n * 1e3;
  state.counters["others_cpu_ms"] = (spent.process - spent.thread) / n * 1e3;
  state.counters["ratio"] = spent.wall / n / floor.wall;
  state.counters["cpu_ratio"] = spent.thread / n / floor.cpu;
  state.counters["process_cpu_ratio"] = spent.process / n / floor.cpu;
}

}  // namespace tvn::bench
