// The mesh STUN responder's costs: one answered request in memory (rate
// check and answer), the worst case of the rate table (new hosts arriving at
// a full table), and answered requests per CPU-second in a loopback flood.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/rendezvous/binding_server.h"
#include "core/rendezvous/stun.h"
#include "net/udp_socket.h"

namespace {

using tvn::IPAddr;
using tvn::net::UDPAddr;
namespace rv = tvn::rendezvous;

rv::TransactionID ID(std::uint32_t n) {
  rv::TransactionID id{};
  for (int i = 0; i < 4; ++i)
    id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

UDPAddr Source(std::uint32_t n, bool ipv6) {
  if (!ipv6)
    return {.ip = IPAddr::From4({198, static_cast<std::uint8_t>(18 + (n >> 16)),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}),
            .port = 40000};
  std::array<std::uint8_t, 16> bytes = {0x20, 0x01, 0x0d, 0xb8};
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return {.ip = IPAddr::From16(bytes), .port = 40000};
}

// A clock that moves 100 ms per reading, so that windows keep renewing and the
// per-host limit never decides the outcome.
rv::SteadyClock Ticking() {
  auto ticks = std::make_shared<std::int64_t>(0);
  return [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ++*ticks));
  };
}

// allow + bindingResponseWithOptions for a request from one of range(0)
// hosts in turn (IPv6 hosts when range(1) is set).
void BM_AnswerOneRequest(benchmark::State& state) {
  const auto hosts = static_cast<std::uint32_t>(state.range(0));
  const bool ipv6 = state.range(1) != 0;
  rv::BindingServer server(nullptr, false, Ticking());
  std::vector<UDPAddr> sources;
  for (std::uint32_t n = 0; n < hosts; ++n)
    sources.push_back(Source(n, ipv6));
  const std::vector<std::uint8_t> request = rv::EncodeBindingRequest(ID(1));
  std::size_t next = 0;
  std::int64_t answered = 0;
  for (auto _ : state) {
    const UDPAddr& source = sources[next];
    next = next + 1 == sources.size() ? 0 : next + 1;
    if (!server.allow(source)) continue;
    auto answer = rv::bindingResponseWithOptions(request, source, false);
    answered += answer.has_value();
    benchmark::DoNotOptimize(answer);
  }
  if (answered != state.iterations()) state.SkipWithError("a request was refused");
  state.SetItemsProcessed(answered);
}
BENCHMARK(BM_AnswerOneRequest)->ArgsProduct({{16, 4096}, {0, 1}})->ArgNames({"hosts", "ipv6"});

// A table full of live windows and a stream of new hosts (forged sources, for
// instance): every datagram pays for a scan of the whole table and is refused.
void BM_NewHostAtFullTable(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  rv::BindingServer server(nullptr, false, [start] { return start; });
  for (std::uint32_t n = 0; n < rv::kMaxTrackedSources; ++n)
    if (!server.allow(Source(n, false))) state.SkipWithError("could not fill the table");
  std::uint32_t next = rv::kMaxTrackedSources;
  for (auto _ : state) {
    const bool allowed = server.allow(Source(next++ % 60000 + rv::kMaxTrackedSources, false));
    benchmark::DoNotOptimize(allowed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewHostAtFullTable);

double ThreadCPUSeconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// range(0) client sockets, each on its own loopback address (127.0.1.x),
// flood a serving responder with requests in bursts of range(1) per client;
// each client sends 500 requests, within one host's window. Reports answered
// requests per wall-second and per CPU-second of the serving thread.
void BM_LoopbackFlood(benchmark::State& state) {
  const int clients_count = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  constexpr int kPerClient = 500;
  std::int64_t answered = 0;
  std::int64_t sent = 0;
  double server_cpu = 0;
  double wall = 0;

  for (auto _ : state) {
    state.PauseTiming();
    auto server = rv::NewBindingServerWithOptions("127.0.0.1:0", false);
    if (!server) {
      state.SkipWithError(server.error().Text().c_str());
      return;
    }
    const UDPAddr target = {.ip = IPAddr::From4({127, 0, 0, 1}),
                            .port = (*server)->LocalAddr().port};
    std::vector<std::unique_ptr<tvn::net::UDPSocket>> clients;
    for (int c = 0; c < clients_count; ++c) {
      auto client = tvn::net::ListenUDP("127.0.1." + std::to_string(c + 1) + ":0");
      if (!client) {
        state.SkipWithError(client.error().Text().c_str());
        return;
      }
      clients.push_back(std::move(*client));
    }
    tvn::CancelContext ctx = tvn::WithCancel(tvn::Context::Background());
    // Serve ends with the cancellation below; that is its only outcome here.
    std::thread serving([&] { (*server)->Serve(ctx.context).IgnoreError(); });
    const double cpu_before = ThreadCPUSeconds(serving.native_handle());
    const auto wall_before = std::chrono::steady_clock::now();
    state.ResumeTiming();

    std::uint8_t buffer[256];
    std::uint32_t n = 0;
    for (int round = 0; round < kPerClient / burst; ++round) {
      for (auto& client : clients)
        for (int i = 0; i < burst; ++i, ++sent)
          // A request lost to a full buffer counts as unanswered.
          client->SendTo(rv::EncodeBindingRequest(ID(++n)), target).IgnoreError();
      // One deadline for the round, so that lost datagrams (a full socket
      // buffer) cost at most that much per round.
      const auto round_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      for (auto& client : clients) {
        if (!client->SetReadDeadline(round_deadline)) {
          state.SkipWithError("setting a read deadline failed");
          break;
        }
        for (int i = 0; i < burst; ++i) {
          if (!client->ReceiveFrom(buffer)) break;
          ++answered;
        }
      }
    }

    state.PauseTiming();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    server_cpu += ThreadCPUSeconds(serving.native_handle()) - cpu_before;
    ctx.cancel();
    serving.join();
    state.ResumeTiming();
  }
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["lost"] = static_cast<double>(sent - answered);
  state.counters["answered_per_s"] = answered / wall;
  state.counters["answered_per_server_cpu_s"] = server_cpu > 0 ? answered / server_cpu : 0;
}
BENCHMARK(BM_LoopbackFlood)
    ->ArgsProduct({{16, 64}, {1, 3}})
    ->ArgNames({"clients", "burst"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
