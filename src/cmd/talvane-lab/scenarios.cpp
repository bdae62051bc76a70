#include "cmd/talvane-lab/scenarios.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "cmd/talvane-lab/lab_network.h"
#include "cmd/talvane-lab/machine_command.h"
#include "cmd/talvane/windows_pipe.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMeshToken = "0b7e2c4d-9a13-4f6e-8d25-3c1a7e9f4b60";

// What the table shows of one machine.
struct MachineVerdict {
  std::string name;
  std::string ipv4;
  std::string ipv6;
  int peers = 0;
  int handshakes = 0;
  std::string relay = "-";
  std::string lastSync = "-";
  int pingsAnswered = 0;
  int pingsSent = 0;
  std::vector<std::string> failures;
};

Result<program::windowsPipeResponse> call(const LabMachineProcess& machine,
                                          const program::windowsPipeRequest& request) {
  Result<std::string> answer =
      machine.Control("call\n" + program::encodeWindowsPipeRequest(request));
  if (!answer) return answer.error();
  if (answer->starts_with("error: ")) {
    std::string text = answer->substr(7);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return Error::New(text);
  }
  return program::decodeWindowsPipeResponse(*answer);
}

Result<void> callOK(const LabMachineProcess& machine, const program::windowsPipeRequest& request) {
  Result<program::windowsPipeResponse> response = call(machine, request);
  if (!response) return response.error();
  if (!response->OK) return Error::New(response->Error);
  return {};
}

// Peers and completed handshakes in the machine's tunnels.
std::pair<int, int> tunnelCounts(const LabMachineProcess& machine) {
  Result<std::string> report = machine.Control("tunnels\n");
  if (!report) return {0, 0};
  int peers = 0, handshakes = 0;
  std::size_t start = 0;
  while (start < report->size()) {
    const std::size_t end = report->find('\n', start);
    const std::string line = report->substr(start, end - start);
    if (line.starts_with("peer ")) {
      ++peers;
      if (line.find(" handshake 0 ") == std::string::npos) ++handshakes;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {peers, handshakes};
}

std::string addressOnly(const std::string& prefix) {
  return prefix.substr(0, prefix.find('/'));
}

bool ping(const Context& ctx, const LabMachineProcess& from, const std::string& target) {
  // The first packet may wait for the handshake; a few tries cover it.
  for (int attempt = 0; attempt < 3 && !ctx.Done(); ++attempt) {
    if (from.Namespace().Run({"ping", "-c", "1", "-W", "3", target})) return true;
  }
  return false;
}

void printTable(Output& out, const std::vector<MachineVerdict>& verdicts, bool dataPlane) {
  std::string table =
      Format("%-8s %-18s %-44s %-6s %-6s %-10s %s\n", "machine", "IPv4", "IPv6", "peers", "relay",
             "last sync", dataPlane ? "pings" : "pings (none: sim)");
  for (const MachineVerdict& v : verdicts) {
    table += Format("%-8s %-18s %-44s %-6d %-6s %-10s %d/%d\n", v.name, v.ipv4, v.ipv6, v.peers,
                    v.relay, v.lastSync, v.pingsAnswered, v.pingsSent);
  }
  out.Write(table);
}

}  // namespace

Result<void> RunJoinScenario(const Context& ctx, const ScenarioOptions& options, Output& out) {
  const bool real = options.dataPlane == "real";
  if (real && geteuid() != 0)
    return Error::New("the real data plane needs root (network namespaces, /dev/net/tun)");
  Result<std::unique_ptr<LabNetwork>> network =
      LabNetwork::Create(LabNetwork::Options{.dir = options.dir,
                                             .labExecutable = options.labExecutable,
                                             .serverExecutable = options.serverExecutable,
                                             .dataPlane = options.dataPlane,
                                             .stunURIs = {},
                                             .peerExpirySeconds = 900});
  if (!network) return network.error();
  for (int i = 0; i < options.machines; ++i) {
    if (Result<void> err = ctx.Err(); !err) return err;
    Result<LabMachineProcess*> added = (*network)->AddMachine();
    if (!added) return added.error();
  }
  auto& machines = (*network)->Machines();
  std::vector<MachineVerdict> verdicts(machines.size());

  for (std::size_t i = 0; i < machines.size(); ++i) {
    LabMachineProcess& machine = *machines[i];
    verdicts[i].name = machine.Name();
    program::windowsPipeRequest join;
    join.Operation = "join";
    join.MeshToken = std::string(kMeshToken);
    join.TalvaneOrigin = (*network)->Origin();
    join.Endpoint = machine.Address() + ":51820";
    join.ListenPort = 51820;
    Result<program::windowsPipeResponse> joined = call(machine, join);
    if (!joined || !joined->OK) {
      verdicts[i].failures.push_back("join: " + (joined ? joined->Error : joined.error().Text()));
      continue;
    }
    if (joined->State.Meshes && !joined->State.Meshes->empty()) {
      verdicts[i].ipv4 = joined->State.Meshes->front().IPv4Address;
      verdicts[i].ipv6 = joined->State.Meshes->front().IPv6Address;
    }
  }

  // Each sync round lets every machine learn of those that joined after it.
  const int expectedPeers = static_cast<int>(machines.size()) - 1;
  program::windowsPipeRequest sync;
  sync.Operation = "sync";
  for (int round = 0; round < 5 && !ctx.Done(); ++round) {
    bool converged = true;
    for (std::size_t i = 0; i < machines.size(); ++i) {
      Result<void> synced = callOK(*machines[i], sync);
      verdicts[i].lastSync = synced ? "ok" : "failed";
      if (!synced) verdicts[i].failures.push_back("sync: " + synced.error().Text());
      converged = converged && tunnelCounts(*machines[i]).first == expectedPeers;
    }
    if (converged) break;
  }
  if (Result<void> err = ctx.Err(); !err) return err;

  for (std::size_t i = 0; i < machines.size(); ++i) {
    if (!real) continue;
    for (std::size_t j = 0; j < machines.size(); ++j) {
      if (i == j) continue;
      for (const std::string& target : {verdicts[j].ipv4, verdicts[j].ipv6}) {
        ++verdicts[i].pingsSent;
        if (!target.empty() && ping(ctx, *machines[i], addressOnly(target)))
          ++verdicts[i].pingsAnswered;
        else
          verdicts[i].failures.push_back(Format("no answer from %s at %s", verdicts[j].name,
                                                target.empty() ? "?" : addressOnly(target)));
      }
    }
  }
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const auto [peers, handshakes] = tunnelCounts(*machines[i]);
    verdicts[i].peers = peers;
    verdicts[i].handshakes = handshakes;
    if (peers != expectedPeers)
      verdicts[i].failures.push_back(Format("%d peers, expected %d", peers, expectedPeers));
  }

  out.Write(Format("scenario 1: %d machines join one mesh with endpoints (%s data plane%s)\n",
                   static_cast<int>(machines.size()), options.dataPlane,
                   real ? "" : "; control plane only: no packets are exchanged"));
  printTable(out, verdicts, real);
  int failures = 0;
  for (const MachineVerdict& v : verdicts) {
    for (const std::string& failure : v.failures) {
      out.Write(Format("FAIL %s: %s\n", v.name, failure));
      ++failures;
    }
  }
  out.Write(failures == 0 ? "verdict: PASS\n" : Format("verdict: FAIL (%d checks)\n", failures));
  if (failures != 0) return Errorf("scenario 1 failed %d checks", failures);
  return {};
}

Result<void> RunScenarioCommand(const Context& ctx, std::span<const std::string> args) {
  FlagSet flags("scenario", StandardError());
  std::uint64_t machines = 0;
  ScenarioOptions options;
  flags.Uint("n", &machines, 4, "number of `machines`");
  flags.String("data-plane", &options.dataPlane, "real",
               "`real` (wireguard-go in network namespaces) or `sim` (control plane only)");
  flags.String("server", &options.serverExecutable, "", "the talvane-server `program`");
  if (Result<void> parsed = flags.Parse(args); !parsed)
    return parsed.error().Is(kErrHelp) ? parsed.error() : kErrLabFlagsReported;
  if (flags.Args().size() != 1) return Error::New("scenario needs exactly one scenario number");
  if (machines < 2 || machines > 50) return Error::New("-n must be from 2 to 50");
  if (options.dataPlane != "real" && options.dataPlane != "sim")
    return Errorf("unknown data plane %q: real or sim", options.dataPlane);
  options.machines = static_cast<int>(machines);
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return Errorf("locating talvane-lab: %s", failed.message());
  options.labExecutable = self.string();
  if (options.serverExecutable.empty()) {
    // Beside talvane-lab in an installed set, or in the build tree.
    for (const std::filesystem::path& candidate :
         {self.parent_path() / "talvane-server",
          self.parent_path().parent_path() / "talvane-server" / "talvane-server"}) {
      if (std::filesystem::exists(candidate, failed)) {
        options.serverExecutable = candidate.string();
        break;
      }
    }
    if (options.serverExecutable.empty()) options.serverExecutable = "talvane-server";
  }
  options.dir = (std::filesystem::temp_directory_path() /
                 Format("talvane-lab-%d", static_cast<int>(getpid())))
                    .string();
  const std::string& which = flags.Args()[0];
  if (which == "1") return RunJoinScenario(ctx, options, StandardOutput());
  return Errorf("unknown scenario %q", which);
}

}  // namespace tvn::lab
