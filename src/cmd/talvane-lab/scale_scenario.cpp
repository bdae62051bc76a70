/*
 * Runs scenario 6 inside a fresh network namespace. It starts a development talvane server and
 * options.machines LabMachines in this process, each on its own in-memory driver, and joins them
 * all to one mesh. It then syncs until every machine holds every other and times one more pass of
 * syncs. That pass reports wall time, this process's CPU from getrusage and the server's CPU from
 * /proc, each as a per-sync average, followed by a verdict. A removedDirectory guard deletes the
 * scratch directory on every return path.
 */
#include "cmd/talvane-lab/scale_scenario.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cmd/talvane-lab/command.h"
#include "cmd/talvane-lab/lab_machine.h"
#include "cmd/talvane-lab/lab_network.h"
#include "platform/windows/sim/sim_ip_configuration.h"
#include "platform/windows/sim/sim_wireguard.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kScaleToken = "6d2f8a1b-3c4e-4a5f-9b60-7e8d9c0a1b2c";

// One machine of the run with its in-memory data plane.
struct ScaleMachine {
  // Members are initialized in declaration order, so driverState must stay first: driver and ip
  // are built from it and share it.
  std::shared_ptr<windows::SimDriverState> driverState =
      std::make_shared<windows::SimDriverState>();
  windows::SimWireGuardDriver driver{driverState};
  windows::SimIPConfiguration ip{std::make_shared<windows::SimIPState>(driverState)};
  // Declared last, so it is destroyed first, before the driver and IP configuration it was started
  // with.
  std::unique_ptr<LabMachine> machine;
};

// This process's CPU time (user and system).
std::chrono::microseconds ownCPU() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Another process's CPU time, from /proc.
std::chrono::microseconds processCPU(pid_t pid) {
  const std::string stat = ReadFileText(Format("/proc/%d/stat", static_cast<int>(pid)));
  // The fields after the command name (which may hold blanks) in ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((user + system) * 1000000ULL /
                                   static_cast<unsigned long long>(ticks));
}

int peersOf(LabMachine& machine) {
  return static_cast<int>(PeerLines(machine.TunnelReport()).size());
}

// A directory tree removed when this goes.
class removedDirectory {
 public:
  explicit removedDirectory(std::string path) : path_(std::move(path)) {}
  removedDirectory(const removedDirectory&) = delete;
  removedDirectory& operator=(const removedDirectory&) = delete;
  ~removedDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  const std::string path_;
};

// Milliseconds with `decimals` digits after the point.
std::string milliseconds(std::chrono::microseconds time, double perItems, int decimals) {
  char text[64];
  // Divides by perItems to give a per-item average; for example, 150000 µs over 200 items with 2
  // decimals is "0.75". The result is "?" when to_chars fails.
  const double value = static_cast<double>(time.count()) / 1000.0 / perItems;
  const auto [end, failed] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (failed != std::errc()) return "?";
  return std::string(text, end);
}

}  // namespace

Result<void> RunScaleScenario(const Context& ctx, const ScenarioOptions& options, Output& out) {
  // The machines and the server run in a network namespace of this thread's
  // own, with loopback alone: whatever the clients send to their peers'
  // (documentation) endpoints, relay probes included, goes nowhere. Threads
  // and processes started from here on inherit it.
  if (unshare(CLONE_NEWNET) != 0)
    return Errorf("scenario 6 needs a network namespace of its own (root): %s",
                  std::strerror(errno));
  // A new namespace starts with loopback down, and the server and the machines all use 127.0.0.1.
  if (Result<std::string> up = RunCommand({"ip", "link", "set", "dev", "lo", "up"}); !up)
    return up.error();
  std::error_code made;
  std::filesystem::create_directories(options.dir, made);
  if (made) return Errorf("creating %s: %s", options.dir, made.message());
  // The directory goes when the run does, whichever way it ends.
  const removedDirectory cleanup(options.dir);
  if (Result<void> certificates = MakeLabCertificates(options.dir); !certificates)
    return certificates;
  const std::filesystem::path dir(options.dir);
  const std::string log = (dir / "server.log").string();
  // The TLS listener asks for port 0, so the kernel picks the port. The origin therefore comes
  // from the server's own ready line, which is awaited for up to 15 s.
  Result<ReadyProcess> server =
      StartUntilReady({options.serverExecutable, "-listen", "", "-listen-tls", "127.0.0.1:0",
                       "-tls-cert", (dir / "server.pem").string(), "-tls-key",
                       (dir / "server.key").string(), "-peer-expiry", "3600", "-max-meshes", "4"},
                      log, "talvane-server: serving ", 15s);
  if (!server) return Errorf("the talvane server: %w", server.error());
  const std::string origin = server->line;
  const std::string caFile = (dir / "ca.pem").string();
  const auto newHTTPClient = [caFile](std::chrono::nanoseconds timeout) {
    net::HTTPClientOptions options;
    options.timeout = timeout;
    options.ca_file = caFile;
    return std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(std::move(options)));
  };

  std::vector<std::unique_ptr<ScaleMachine>> machines;
  for (int i = 0; i < options.machines; ++i) {
    // Cancellation is checked before each machine; on any early return, the machines already
    // started are destroyed with `machines`.
    if (Result<void> err = ctx.Err(); !err) return err;
    auto machine = std::make_unique<ScaleMachine>();
    const std::string root = (dir / Format("m%d", i + 1)).string();
    std::filesystem::create_directories(root, made);
    if (made) return Errorf("creating %s: %s", root, made.message());
    Result<std::unique_ptr<LabMachine>> started =
        LabMachine::Start(LabMachineOptions{.root = root,
                                            .defaultOrigin = origin,
                                            .newHTTPClient = newHTTPClient,
                                            .stunAddress = "127.0.0.1:0",
                                            .machineKey = std::nullopt},
                          machine->driver, machine->ip);
    if (!started) return Errorf("starting machine %d: %w", i + 1, started.error());
    machine->machine = std::move(*started);
    machines.push_back(std::move(machine));
  }

  // From the first join until every machine holds every other.
  const int others = options.machines - 1;
  // The clock starts before the first join, so the convergence time includes every join.
  const auto begin = Clock::now();
  int failures = 0;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    program::windowsPipeRequest join;
    join.Operation = "join";
    join.MeshToken = std::string(kScaleToken);
    join.TalvaneOrigin = origin;
    join.Endpoint = Format("198.51.100.%d:%d", 1 + i % 250, 20000 + i);
    join.ListenPort = static_cast<std::uint16_t>(20000 + i);
    auto [joined, called] = machines[i]->machine->Call(join);
    // A failed join is counted, and the run continues with the other machines.
    if (!called || !joined.OK) {
      out.Write(Format("FAIL m%d: join: %s\n", static_cast<int>(i + 1),
                       called ? joined.Error : called.error().Text()));
      ++failures;
    }
  }
  program::windowsPipeRequest sync;
  sync.Operation = "sync";
  int passes = 0;
  bool converged = false;
  // At most five passes. A pass converges only when every sync succeeds and each machine holds
  // others peers, so 200 machines must each hold 199.
  while (!converged && passes < 5 && !ctx.Done()) {
    ++passes;
    converged = true;
    for (auto& machine : machines) {
      auto [synced, called] = machine->machine->Call(sync);
      converged = converged && called && synced.OK && peersOf(*machine->machine) == others;
    }
  }
  const auto convergeTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  if (Result<void> err = ctx.Err(); !err) return err;

  // One more pass over the converged mesh, measured.
  const std::chrono::microseconds clientBefore = ownCPU();
  // Both CPU snapshots bracket the same pass. RUSAGE_SELF counts every thread of this process, not
  // just the sync calls.
  const std::chrono::microseconds serverBefore = processCPU(server->process.Pid());
  const auto passBegin = Clock::now();
  for (auto& machine : machines) {
    auto [synced, called] = machine->machine->Call(sync);
    if (!called || !synced.OK) ++failures;
  }
  const auto passWall =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - passBegin);
  const std::chrono::microseconds clientCPU = ownCPU() - clientBefore;
  const std::chrono::microseconds serverCPU = processCPU(server->process.Pid()) - serverBefore;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const int peers = peersOf(*machines[i]->machine);
    if (peers != others) {
      out.Write(
          Format("FAIL m%d: %d peers, expected %d\n", static_cast<int>(i + 1), peers, others));
      ++failures;
    }
  }
  const double n = static_cast<double>(machines.size());
  out.Write(Format("scenario 6: %d machines on one mesh (in-memory driver: control plane only)\n",
                   options.machines));
  out.Write(Format("%-34s %s\n", "converged", converged ? "yes" : "no"));
  out.Write(Format("%-34s %d ms (%d sync passes after the joins)\n", "time from first join",
                   static_cast<int>(convergeTime.count()), passes));
  out.Write(Format("%-34s %s ms wall, %s ms CPU per sync\n", "client, one pass of all syncs",
                   milliseconds(passWall, n, 1), milliseconds(clientCPU, n, 2)));
  out.Write(Format("%-34s %s ms CPU per registration\n", "server, the same pass",
                   milliseconds(serverCPU, n, 2)));
  // !converged adds one to the count when the mesh did not converge.
  out.Write(failures == 0 && converged
                ? "verdict: PASS\n"
                : Format("verdict: FAIL (%d checks)\n", failures + !converged));
  // The machines are destroyed before the server is stopped.
  machines.clear();
  server->process.Stop();
  if (failures != 0 || !converged) return Error::New("scenario 6 failed");
  return {};
}

}  // namespace tvn::lab
