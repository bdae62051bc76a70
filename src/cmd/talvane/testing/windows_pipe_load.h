// A load of many pipe clients at once, for tests: valid "status" requests
// mixed with malformed, oversized and unknown-key records, clients that
// never write, and changing requests from processes that may not make them.
// Each client checks the answer it got against the one its kind must get;
// the figures say how many got which. It drives whatever server serves
// kWindowsPipeName on the simulated pipes, so it runs against the fake
// controller and against the real one alike.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/test_support.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"

namespace tvn::program {

enum class pipeLoadKind {
  kStatus,              // a valid "status" from the console user
  kMalformed,           // not a whole JSON record
  kOversized,           // a "status" padded beyond the read limit
  kUnknownKey,          // a record with a key requests do not have
  kSilent,              // connects and never writes
  kChangeNotElevated,   // "join", "sync" or "network-key-set", not elevated
  kChangeOtherSession,  // the same from an elevated process of another session
};
inline constexpr std::size_t kPipeLoadKinds = 7;

inline std::string_view pipeLoadKindName(pipeLoadKind kind) {
  constexpr std::array<std::string_view, kPipeLoadKinds> kNames = {"status",
                                                                   "malformed",
                                                                   "oversized",
                                                                   "unknown key",
                                                                   "never writes",
                                                                   "change, not elevated",
                                                                   "change, other session"};
  return kNames[static_cast<std::size_t>(kind)];
}

struct pipeLoadOptions {
  std::size_t clients = 1000;
  // How many clients of each kind in every run of sum(mix) clients, in the
  // order of pipeLoadKind.
  std::array<std::size_t, kPipeLoadKinds> mix = {4, 1, 1, 1, 1, 1, 1};
  // The clients run on this many threads, all started together, each taking
  // the next client as soon as its last one has its answer. Under Wine a
  // thread costs milliseconds to start, and the server already starts one
  // per connection.
  std::size_t clientThreads = 64;
  windows::SessionId consoleSession = 1;
  windows::SessionId otherSession = 2;
  std::uint32_t firstProcessId = 10000;
  // What a "status" must answer.
  menuState expectedState;
  // How long a client waits for its answer.
  std::chrono::milliseconds clientDeadline{60000};
};

struct pipeLoadFigures {
  std::size_t clients = 0;
  std::array<std::size_t, kPipeLoadKinds> sent{};
  std::array<std::size_t, kPipeLoadKinds> answeredRight{};
  // One line for each client whose answer was wrong.
  std::vector<std::string> wrong;
  std::chrono::milliseconds duration{0};
  // The most connections open at one moment, seen from the clients.
  std::size_t peakOpen = 0;

  std::string String() const {
    std::string text = Format("%d clients in %d ms, at most %d connections open at once:", clients,
                              duration.count(), peakOpen);
    for (std::size_t k = 0; k < kPipeLoadKinds; ++k)
      text += Format(" %s %d/%d;", pipeLoadKindName(static_cast<pipeLoadKind>(k)), answeredRight[k],
                     sent[k]);
    text += Format(" wrong %d", wrong.size());
    return text;
  }
};

namespace pipe_load_internal {

inline pipeLoadKind kindOf(const pipeLoadOptions& options, std::size_t client) {
  std::size_t total = 0;
  for (const std::size_t n : options.mix)
    total += n;
  std::size_t slot = client % total;
  for (std::size_t k = 0; k < kPipeLoadKinds; ++k) {
    if (slot < options.mix[k]) return static_cast<pipeLoadKind>(k);
    slot -= options.mix[k];
  }
  return pipeLoadKind::kStatus;
}

inline std::string messageFor(pipeLoadKind kind, std::size_t client) {
  static constexpr std::array<std::string_view, 3> kChanges = {"join", "sync", "network-key-set"};
  windowsPipeRequest request;
  switch (kind) {
    case pipeLoadKind::kStatus:
      request.Operation = "status";
      return encodeWindowsPipeRequest(request);
    case pipeLoadKind::kMalformed:
      return client % 2 == 0 ? std::string("{\"operation\":\"status\"") : std::string("status\n");
    case pipeLoadKind::kOversized: {
      std::string message = "{\"operation\":\"status\",\"endpoint\":\"";
      message.append(kWindowsPipeReadLimit + client % 64, 'x');
      message += "\"}\n";
      return message;
    }
    case pipeLoadKind::kUnknownKey:
      return "{\"operation\":\"network-key-clear\",\"profileid\":\"mesh-1\"}\n";
    case pipeLoadKind::kSilent:
      return "";
    case pipeLoadKind::kChangeNotElevated:
    case pipeLoadKind::kChangeOtherSession:
      request.Operation = std::string(kChanges[client % kChanges.size()]);
      request.MeshToken = "0f6e3a52-1c2b-4d7e-8f90-a1b2c3d4e5f6";
      request.ProfileID = "mesh-1";
      request.NetworkKey = "SGVsbG8gV29ybGQgSGVsbG8gV29ybGQgSGVsbG8gV28=";
      return encodeWindowsPipeRequest(request);
  }
  return "";
}

// The error a client of `kind` must get; empty for a success.
inline std::string_view expectedError(pipeLoadKind kind) {
  switch (kind) {
    case pipeLoadKind::kStatus:
      return "";
    case pipeLoadKind::kMalformed:
    case pipeLoadKind::kOversized:
    case pipeLoadKind::kUnknownKey:
    case pipeLoadKind::kSilent:
      return "invalid local client request";
    case pipeLoadKind::kChangeNotElevated:
      return "this operation requires an elevated Administrator";
    case pipeLoadKind::kChangeOtherSession:
      return "requests are accepted only from the active Windows session";
  }
  return "";
}

// Counts the connections open at once.
class openCount {
 public:
  void opened() {
    const std::size_t now = open_.fetch_add(1) + 1;
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void closed() { open_.fetch_sub(1); }
  std::size_t peak() const { return peak_.load(); }

 private:
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};
};

// Runs one client; empty when it got the answer its kind must get.
inline std::string runClient(windows::SimNamedPipes& pipes, const pipeLoadOptions& options,
                             openCount& open, std::size_t client, pipeLoadKind kind,
                             const windows::SimClientIdentity& who) {
  const std::string label = Format("client %d (%s)", client, pipeLoadKindName(kind));
  const windows::PipeDeadline deadline = std::chrono::steady_clock::now() + options.clientDeadline;
  const CancelContext ctx = WithDeadline(Context::Background(), deadline);
  Result<std::unique_ptr<windows::NamedPipeConnection>> conn =
      pipes.DialAs(ctx.context, kWindowsPipeName, who);
  if (!conn) return Format("%s: dial: %s", label, conn.error().Text());
  open.opened();
  const std::string answer = [&]() -> std::string {
    if (kind != pipeLoadKind::kSilent) {
      if (Result<void> sent = (*conn)->Write(messageFor(kind, client), deadline); !sent)
        return Format("write: %s", sent.error().Text());
    }
    Result<std::string> raw = (*conn)->Read(kWindowsPipeReadLimit, deadline);
    if (!raw) return Format("read: %s", raw.error().Text());
    Result<windowsPipeResponse> response = decodeWindowsPipeResponse(*raw);
    if (!response) return Format("response %q: %s", *raw, response.error().Text());
    const std::string_view error = expectedError(kind);
    if (response->OK != error.empty() || response->Error != error)
      return Format("got ok=%t error %q", response->OK, response->Error);
    if (kind == pipeLoadKind::kStatus && response->State != options.expectedState)
      return Format("got version %d with %d meshes", response->State.Version,
                    response->State.Meshes ? response->State.Meshes->size() : 0);
    if (kind != pipeLoadKind::kStatus && (response->State != menuState{} || response->Created))
      return "a failure carried a state";
    return "";
  }();
  (*conn)->Close();
  open.closed();
  return answer.empty() ? answer : label + ": " + answer;
}

}  // namespace pipe_load_internal

// Registers every client process with `identity`, then starts all client
// threads at once and waits for each client to have its answer.
inline pipeLoadFigures runWindowsPipeLoad(windows::SimNamedPipes& pipes,
                                          windows::SimProcessIdentity& identity,
                                          const pipeLoadOptions& options) {
  using namespace pipe_load_internal;
  pipeLoadFigures figures;
  figures.clients = options.clients;
  std::vector<pipeLoadKind> kinds(options.clients);
  std::vector<windows::SimClientIdentity> who(options.clients);
  for (std::size_t i = 0; i < options.clients; ++i) {
    kinds[i] = kindOf(options, i);
    ++figures.sent[static_cast<std::size_t>(kinds[i])];
    const bool otherSession = kinds[i] == pipeLoadKind::kChangeOtherSession;
    const windows::SessionId session = otherSession ? options.otherSession : options.consoleSession;
    who[i] = windows::SimClientIdentity{static_cast<std::uint32_t>(options.firstProcessId + i),
                                        session, otherSession};
    identity.SetProcess(who[i].processId, windows::SimProcess{session, otherSession});
  }

  std::vector<std::string> outcomes(options.clients);
  openCount open;
  std::atomic<std::size_t> next{0};
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  const std::size_t threadCount = std::max<std::size_t>(1, options.clientThreads);
  threads.reserve(threadCount);
  for (std::size_t t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      started.wait();
      for (std::size_t i = next++; i < options.clients; i = next++)
        outcomes[i] = runClient(pipes, options, open, i, kinds[i], who[i]);
    });
  }
  const auto begin = std::chrono::steady_clock::now();
  go.set_value();
  for (std::thread& thread : threads)
    thread.join();
  figures.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  figures.peakOpen = open.peak();

  for (std::size_t i = 0; i < options.clients; ++i) {
    if (outcomes[i].empty()) {
      ++figures.answeredRight[static_cast<std::size_t>(kinds[i])];
    } else {
      figures.wrong.push_back(std::move(outcomes[i]));
    }
  }
  return figures;
}

}  // namespace tvn::program
