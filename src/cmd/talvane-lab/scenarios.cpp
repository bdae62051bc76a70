#include "cmd/talvane-lab/scenarios.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/random.h"
#include "base/x25519.h"
#include "cmd/talvane-lab/lab_network.h"
#include "cmd/talvane-lab/machine_command.h"
#include "cmd/talvane-lab/scale_scenario.h"
#include "cmd/talvane-lab/uapi_driver.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/menu/health_state.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/service/windows_service.h"
#include "core/enrollment/addressing.h"
#include "core/enrollment/invite.h"
#include "core/rendezvous/election.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMeshToken = "0b7e2c4d-9a13-4f6e-8d25-3c1a7e9f4b60";

// What the table shows of one machine.
struct MachineVerdict {
  std::string name;
  std::string ipv4;
  std::string ipv6;
  std::string publicKey;
  // The endpoint its session advertises: the configured one, or the one
  // STUN discovered.
  std::string endpoint = "-";
  int peers = 0;
  // The machine its session last synced through as relay.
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

// The "peer" lines of the machine's tunnel report.
std::vector<std::string> peerLines(const LabMachineProcess& machine) {
  Result<std::string> report = machine.Control("tunnels\n");
  if (!report) return {};
  return PeerLines(*report);
}

std::string addressOnly(const std::string& prefix) {
  return prefix.substr(0, prefix.find('/'));
}

// The words of a report line ("peer <key> endpoint <host:port> ...") after
// `name`: the value of that field, or "" when the line has none.
std::string field(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + " ";
  const std::size_t at = (" " + line).find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() - 1;
  const std::size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The host of a host:port endpoint ("192.0.2.101:51820", "[2001:db8::1]:1");
// the text itself when it is no endpoint ("-", "").
std::string endpointHost(const std::string& endpoint) {
  Result<HostPort> split = SplitHostPort(endpoint);
  return split ? split->host : endpoint;
}

// The machine's public key in its mesh tunnel, from the "tunnel" line of its
// report; "" when it has no tunnel.
std::string tunnelPublicKey(const LabMachineProcess& machine) {
  Result<std::string> report = machine.Control("tunnels\n");
  if (!report) return "";
  const std::size_t at = report->starts_with("tunnel ") ? 0 : report->find("\ntunnel ");
  if (at == std::string::npos) return "";
  const std::size_t start = at == 0 ? 0 : at + 1;
  return field(report->substr(start, report->find('\n', start) - start), "public_key");
}

// The first packet may wait for the handshake; a few tries cover it when an
// answer is expected. A ping that must go unanswered is sent once.
bool ping(const Context& ctx, const LabMachineProcess& from, const std::string& target,
          int attempts) {
  for (int attempt = 0; attempt < attempts && !ctx.Done(); ++attempt) {
    if (from.Namespace().Run({"ping", "-c", "1", "-W", "2", target})) return true;
  }
  return false;
}

// One run of the lab: its network, its machines and what was found of them.
class LabRun {
 public:
  LabRun(const Context& ctx, const ScenarioOptions& options, Output& out)
      : ctx_(ctx), options_(options), out_(out), real_(options.dataPlane == "real") {}

  // How the run's network is laid out.
  struct Layout {
    int peerExpirySeconds = 900;
    // The lab's own STUN server, offered by the talvane server.
    bool stunServer = false;
    // Where machine i (from 0) sits; all on the bridge when null.
    std::function<MachinePlacement(std::size_t)> placement = nullptr;
    // The server admits members whose IPv4 addresses collide.
    bool allowIPv4Collision = false;
  };

  Result<void> Start(const Layout& layout) {
    if (options_.machines > 50)
      return Error::New("the lab's internet has room for 50 machines (-n 2 to 50)");
    if (geteuid() != 0)
      return Error::New("the lab needs root: its internet is made of network namespaces");
    if (real_) {
      if (Result<void> usable = RealDataPlaneUsable(); !usable)
        return Errorf("the real data plane cannot run here: %w", usable.error());
    }
    Result<std::unique_ptr<LabNetwork>> network =
        LabNetwork::Create(LabNetwork::Options{.dir = options_.dir,
                                               .labExecutable = options_.labExecutable,
                                               .serverExecutable = options_.serverExecutable,
                                               .dataPlane = options_.dataPlane,
                                               .stunURIs = {},
                                               .peerExpirySeconds = layout.peerExpirySeconds,
                                               .stunServer = layout.stunServer,
                                               .allowIPv4Collision = layout.allowIPv4Collision});
    if (!network) return network.error();
    network_ = std::move(*network);
    for (int i = 0; i < options_.machines; ++i) {
      if (Result<void> err = ctx_.Err(); !err) return err;
      Result<LabMachineProcess*> added = network_->AddMachine(
          layout.placement ? layout.placement(static_cast<std::size_t>(i)) : MachinePlacement{});
      if (!added) return added.error();
      MachineVerdict verdict;
      verdict.name = (*added)->Name();
      verdicts_.push_back(std::move(verdict));
    }
    return {};
  }

  LabNetwork& Network() { return *network_; }
  LabMachineProcess& Machine(std::size_t i) { return *network_->Machines()[i]; }
  std::size_t Size() const { return verdicts_.size(); }
  MachineVerdict& Verdict(std::size_t i) { return verdicts_[i]; }
  const std::string& ProfileID() const { return profileID_; }

  // Joins machine `i` to the mesh, with its endpoint unless it is behind a
  // NAT (it must then discover one); false (and a recorded failure) when
  // that fails.
  bool Join(std::size_t i, std::optional<bool> expectCreated = std::nullopt) {
    program::windowsPipeRequest join;
    join.Operation = "join";
    join.MeshToken = std::string(kMeshToken);
    join.TalvaneOrigin = network_->Origin();
    if (!Machine(i).Placement().behindNAT) join.Endpoint = EndpointOf(i);
    join.ListenPort = 51820;
    Result<program::windowsPipeResponse> joined = call(Machine(i), join);
    if (!joined || !joined->OK) {
      fail(i, "join: " + (joined ? joined->Error : joined.error().Text()));
      return false;
    }
    if (expectCreated && joined->Created != *expectCreated)
      fail(i, *expectCreated ? "join found the mesh already saved" : "join saved the mesh anew");
    if (joined->State.Meshes && !joined->State.Meshes->empty()) {
      const program::menuMesh& mesh = joined->State.Meshes->front();
      verdicts_[i].ipv4 = mesh.IPv4Address;
      verdicts_[i].ipv6 = mesh.IPv6Address;
      profileID_ = mesh.ProfileID;
    }
    return true;
  }

  // The endpoint machine `i` joins with: its address and port 51820,
  // unless the scenario gave it another.
  std::string EndpointOf(std::size_t i) {
    const auto given = endpoints_.find(i);
    return given != endpoints_.end() ? given->second : Machine(i).Address() + ":51820";
  }
  void SetEndpoint(std::size_t i, std::string endpoint) { endpoints_[i] = std::move(endpoint); }

  // Starts machine `i`'s process again (after Stop or Kill).
  Result<void> Restart(std::size_t i) {
    return Machine(i).Start(options_.labExecutable, network_->Origin(),
                            (std::filesystem::path(options_.dir) / "ca.pem").string(),
                            options_.dataPlane);
  }

  bool JoinAll() {
    bool all = true;
    for (std::size_t i = 0; i < Size(); ++i)
      all = Join(i) && all;
    return all;
  }

  // Sync rounds over the machines in `which` until each holds
  // `expectedPeers` peers (at most five rounds).
  void Converge(const std::vector<std::size_t>& which, int expectedPeers) {
    program::windowsPipeRequest sync;
    sync.Operation = "sync";
    for (int round = 0; round < 5 && !ctx_.Done(); ++round) {
      bool converged = true;
      for (const std::size_t i : which) {
        Result<void> synced = callOK(Machine(i), sync);
        verdicts_[i].lastSync = synced ? "ok" : "failed";
        converged = converged && static_cast<int>(peerLines(Machine(i)).size()) == expectedPeers;
      }
      if (converged) return;
    }
  }
  std::vector<std::size_t> All() const {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < Size(); ++i)
      all.push_back(i);
    return all;
  }

  // Sync rounds over the machines in `which` until `settled` holds, for at
  // most `limit`; whether it came to hold.
  bool ConvergeUntil(const std::vector<std::size_t>& which, const std::function<bool()>& settled,
                     std::chrono::seconds limit) {
    program::windowsPipeRequest sync;
    sync.Operation = "sync";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::size_t i : which) {
        Result<void> synced = callOK(Machine(i), sync);
        verdicts_[i].lastSync = synced ? "ok" : "failed";
      }
      if (settled()) return true;
      if (ctx_.Done() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  // Fails the machines of `which` whose last sync did not succeed.
  void CheckSynced(const std::vector<std::size_t>& which) {
    for (const std::size_t i : which)
      if (verdicts_[i].lastSync != "ok") fail(i, "its last sync did not succeed");
  }

  // Records each machine's peers, failing those that do not hold
  // `expectedPeers`, and what its session holds (relay, endpoint).
  void CheckPeers(const std::vector<std::size_t>& which, int expectedPeers) {
    for (const std::size_t i : which) {
      verdicts_[i].peers = static_cast<int>(peerLines(Machine(i)).size());
      if (verdicts_[i].peers != expectedPeers)
        fail(i, Format("%d peers, expected %d", verdicts_[i].peers, expectedPeers));
    }
    Observe(which);
  }

  // Fills in the public keys of every machine, and the relay and
  // advertised endpoint of the sessions of those in `which`.
  void Observe(const std::vector<std::size_t>& which) {
    for (std::size_t i = 0; i < Size(); ++i)
      if (verdicts_[i].publicKey.empty()) verdicts_[i].publicKey = tunnelPublicKey(Machine(i));
    for (const std::size_t i : which) {
      const std::string report = Session(i);
      const std::string endpoint = field(report, "endpoint");
      verdicts_[i].endpoint = endpoint.empty() ? "-" : endpoint;
      const std::string relay = field(report, "relay");
      verdicts_[i].relay = relay.empty() || relay == "-" ? "-" : NameOf(relay);
    }
  }

  // The machine's session report for the mesh ("" when it cannot be had).
  std::string Session(std::size_t i) {
    if (profileID_.empty()) return "";
    Result<std::string> report = Machine(i).Control("session\n" + profileID_);
    if (!report) return "";
    while (!report->empty() && report->back() == '\n')
      report->pop_back();
    return *report;
  }

  // The name of the machine with this public key; "?" when none has it.
  std::string NameOf(const std::string& publicKey) const {
    for (const MachineVerdict& v : verdicts_)
      if (!v.publicKey.empty() && v.publicKey == publicKey) return v.name;
    return "?";
  }

  // Pings every pair of `which` over mesh IPv4 and IPv6; `reachable(i, j)`
  // says whether j must answer i. A ping that must not be answered counts
  // as passed when it is not.
  void PingAll(const std::vector<std::size_t>& which,
               const std::function<bool(std::size_t, std::size_t)>& reachable) {
    if (!real_) return;
    for (const std::size_t i : which) {
      for (const std::size_t j : which) {
        if (i == j) continue;
        Ping(i, j, reachable(i, j));
      }
    }
  }

  // Whether j answers i over one family (4 or 6) within a few tries; no
  // verdict is recorded.
  bool Answers(std::size_t i, std::size_t j, int family) {
    const std::string& target = family == 4 ? verdicts_[j].ipv4 : verdicts_[j].ipv6;
    return !target.empty() && ping(ctx_, Machine(i), addressOnly(target), 3);
  }

  // Pings j from i over one family (4 or 6), which must be answered.
  void PingOver(std::size_t i, std::size_t j, int family) {
    if (!real_) return;
    ++verdicts_[i].pingsSent;
    if (Answers(i, j, family)) {
      ++verdicts_[i].pingsAnswered;
      return;
    }
    const std::string& target = family == 4 ? verdicts_[j].ipv4 : verdicts_[j].ipv6;
    fail(i, Format("no answer from %s at %s", verdicts_[j].name,
                   target.empty() ? "?" : addressOnly(target)));
  }

  // Pings j from i over mesh IPv4 and IPv6, expecting answers or not.
  void Ping(std::size_t i, std::size_t j, bool expected) {
    if (!real_) return;
    for (const std::string& target : {verdicts_[j].ipv4, verdicts_[j].ipv6}) {
      ++verdicts_[i].pingsSent;
      const bool answered =
          !target.empty() && ping(ctx_, Machine(i), addressOnly(target), expected ? 3 : 1);
      if (answered == expected) {
        ++verdicts_[i].pingsAnswered;
      } else {
        fail(i, Format("%s %s at %s", expected ? "no answer from" : "unexpected answer from",
                       verdicts_[j].name, target.empty() ? "?" : addressOnly(target)));
      }
    }
  }

  bool Real() const { return real_; }

  void fail(std::size_t i, std::string what) { verdicts_[i].failures.push_back(std::move(what)); }

  // The verdict table and the failures; an error when there were any.
  Result<void> Report(std::string_view title) {
    if (Result<void> err = ctx_.Err(); !err) return err;
    out_.Write(Format("%s (%s data plane%s%s)\n", title, options_.dataPlane,
                      real_ ? "" : "; control plane only: no packets are exchanged",
                      options_.dataPlaneNote.empty() ? "" : "; " + options_.dataPlaneNote));
    std::string table =
        Format("%-8s %-18s %-44s %-21s %-6s %-6s %-10s %s\n", "machine", "IPv4", "IPv6", "endpoint",
               "peers", "relay", "last sync", real_ ? "pings as expected" : "pings (none: sim)");
    for (const MachineVerdict& v : verdicts_) {
      table += Format("%-8s %-18s %-44s %-21s %-6d %-6s %-10s %d/%d\n", v.name, v.ipv4, v.ipv6,
                      v.endpoint, v.peers, v.relay, v.lastSync, v.pingsAnswered, v.pingsSent);
    }
    out_.Write(table);
    int failures = 0;
    for (const MachineVerdict& v : verdicts_) {
      for (const std::string& failure : v.failures) {
        out_.Write(Format("FAIL %s: %s\n", v.name, failure));
        ++failures;
      }
    }
    out_.Write(failures == 0 ? "verdict: PASS\n" : Format("verdict: FAIL (%d checks)\n", failures));
    if (failures != 0) return Errorf("%d checks failed", failures);
    return {};
  }

 private:
  const Context& ctx_;
  const ScenarioOptions& options_;
  Output& out_;
  const bool real_;
  std::unique_ptr<LabNetwork> network_;
  std::vector<MachineVerdict> verdicts_;
  std::string profileID_;
  std::map<std::size_t, std::string> endpoints_;
};

bool always(std::size_t, std::size_t) {
  return true;
}

std::string newNetworkKey() {
  std::array<std::uint8_t, 32> key{};
  if (!SecureRandomFill(key)) return "";
  return Base64Encode(key);
}

// A host name under .invalid, which never resolves.
constexpr std::string_view kUnresolvableHost = "m-unreachable.talvane-lab.invalid";

std::string seconds(std::chrono::steady_clock::duration d) {
  const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return Format("%d.%d s", tenths / 10, tenths % 10);
}

// "min <a> median <b> max <c>" of some durations; "-" for none.
std::string spread(std::vector<std::chrono::steady_clock::duration> durations) {
  if (durations.empty()) return "-";
  std::sort(durations.begin(), durations.end());
  return Format("min %s median %s max %s", seconds(durations.front()),
                seconds(durations[durations.size() / 2]), seconds(durations.back()));
}

std::vector<std::size_t> allBut(const LabRun& run, const std::vector<std::size_t>& left) {
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < run.Size(); ++i)
    if (std::find(left.begin(), left.end(), i) == left.end()) rest.push_back(i);
  return rest;
}

}  // namespace

Result<void> RunUnresolvableEndpointScenario(const Context& ctx, const ScenarioOptions& options,
                                             Output& out) {
  if (options.machines < 3) return Error::New("scenario 7 needs at least 3 machines");
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({}); !started) return started;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::size_t odd = run.Size() - 1, restarted = 0;
  const std::vector<std::size_t> rest = allBut(run, {odd});
  // The machines have no DNS: a lookup must fail at once, not after a
  // resolver's time-out, or every start and sync would wait for it.
  const auto asked = std::chrono::steady_clock::now();
  const Result<std::string> looked =
      run.Machine(restarted).Namespace().Run({"getent", "ahosts", std::string(kUnresolvableHost)});
  const auto lookup = std::chrono::steady_clock::now() - asked;
  if (looked) run.fail(restarted, Format("%s resolves: %s", kUnresolvableHost, *looked));
  if (lookup > 2s)
    run.fail(restarted, Format("looking up %s took %s", kUnresolvableHost, seconds(lookup)));
  run.SetEndpoint(odd, std::string(kUnresolvableHost) + ":51820");
  std::string restartTime = "-";
  // The odd machine's peer is in every tunnel, without an endpoint (the
  // others cannot resolve it).
  const auto oddPeerWithoutEndpoint = [&](std::size_t i) {
    const std::string key = tunnelPublicKey(run.Machine(odd));
    for (const std::string& line : peerLines(run.Machine(i)))
      if (!key.empty() && field(line, "peer") == key) return field(line, "endpoint") == "-";
    return false;
  };
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    for (const std::size_t i : rest)
      if (!oddPeerWithoutEndpoint(i))
        run.fail(i, Format("no peer without endpoint for %s", run.Verdict(odd).name));
    run.PingAll(rest, always);
    // A member restarts (its controller and tunnel start again with the
    // unresolvable endpoint stored): it converges and reaches the others.
    run.Machine(restarted).Stop();
    const auto stopped = std::chrono::steady_clock::now();
    if (Result<void> again = run.Restart(restarted); !again) {
      run.fail(restarted, "restarting: " + again.error().Text());
    } else if (!run.ConvergeUntil(
                   {restarted},
                   [&] {
                     if (static_cast<int>(peerLines(run.Machine(restarted)).size()) != others)
                       return false;
                     for (const std::size_t j : rest)
                       if (j != restarted && !run.Answers(restarted, j, 4)) return false;
                     return true;
                   },
                   60s)) {
      run.fail(restarted, "did not converge within 60 s of its restart");
    } else {
      restartTime = seconds(std::chrono::steady_clock::now() - stopped);
    }
    if (!oddPeerWithoutEndpoint(restarted))
      run.fail(restarted,
               Format("after its restart, no peer without endpoint for %s", run.Verdict(odd).name));
  }
  run.CheckPeers(run.All(), others);
  run.CheckSynced(rest);
  run.PingAll(rest, always);
  return run.Report(Format(
      "scenario 7: %s registers the endpoint %s:51820, which does not resolve (lookup failed in "
      "%s); %s restarts and converges in %s",
      run.Verdict(odd).name, kUnresolvableHost, seconds(lookup), run.Verdict(restarted).name,
      restartTime));
}

Result<void> RunControllerKillScenario(const Context& ctx, const ScenarioOptions& options,
                                       Output& out) {
  constexpr int kKills = 24;
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({}); !started) return started;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::size_t victim = run.Size() - 1;
  const std::vector<std::size_t> rest = allBut(run, {victim});
  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 random(seed);
  // Kills that came while the request was still under way (its answer
  // never came).
  int kills = 0, checked = 0, lost = 0, cutShort = 0;
  std::vector<std::chrono::steady_clock::duration> converged;
  bool keySet = false;
  std::string key;
  // What the victim's tunnel must hold: every member, each peer with the
  // Network Key exactly when one is set, and it answers pings.
  const auto settled = [&] {
    const std::vector<std::string> lines = peerLines(run.Machine(victim));
    if (static_cast<int>(lines.size()) != others) return false;
    for (const std::string& line : lines)
      if ((line.find(" psk yes ") != std::string::npos) != keySet) return false;
    for (const std::size_t j : rest)
      if (!run.Answers(victim, j, 4) || !run.Answers(j, victim, 6)) return false;
    return true;
  };
  const auto keyRequest = [&](bool set) {
    program::windowsPipeRequest request;
    request.Operation = set ? "network-key-set" : "network-key-clear";
    request.ProfileID = run.ProfileID();
    if (set) request.NetworkKey = key;
    return request;
  };
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    for (int round = 0; round < kKills && !ctx.Done(); ++round) {
      // What is under way when the kill comes: a sync, a join of the
      // saved mesh, or a Network Key change (made on the others first, so
      // that the mesh agrees once the victim has it too).
      const int what = std::uniform_int_distribution<int>(0, 2)(random);
      const auto delay =
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
      program::windowsPipeRequest request;
      bool wantKey = keySet;
      if (what == 0) {
        request.Operation = "sync";
      } else if (what == 1) {
        request.Operation = "join";
        request.MeshToken = std::string(kMeshToken);
        request.TalvaneOrigin = run.Network().Origin();
        request.Endpoint = run.EndpointOf(victim);
        request.ListenPort = 51820;
      } else {
        wantKey = !keySet;
        if (wantKey) key = newNetworkKey();
        for (const std::size_t j : rest)
          if (Result<void> done = callOK(run.Machine(j), keyRequest(wantKey)); !done)
            run.fail(j, "changing the Network Key: " + done.error().Text());
        request = keyRequest(wantKey);
      }
      std::atomic<bool> reported{false};
      std::thread caller([&] { reported = callOK(run.Machine(victim), request).has_value(); });
      std::this_thread::sleep_for(delay);
      const Result<void> killed = run.Machine(victim).Kill();
      caller.join();
      if (!killed) {
        run.fail(victim, killed.error().Text());
        break;
      }
      ++kills;
      if (!reported) ++cutShort;
      const auto down = std::chrono::steady_clock::now();
      if (Result<void> again = run.Restart(victim); !again) {
        run.fail(victim,
                 Format("kill %d (%s after %d ms): restarting: %s", kills, request.Operation,
                        static_cast<int>(delay.count()), again.error().Text()));
        break;
      }
      // Its state loads: the mesh it joined is there, and a Network Key
      // change reported done before the kill is kept.
      program::windowsPipeRequest status;
      status.Operation = "status";
      Result<program::windowsPipeResponse> state = call(run.Machine(victim), status);
      ++checked;
      const program::menuMesh* mesh = nullptr;
      if (state && state->OK && state->State.Meshes)
        for (const program::menuMesh& m : *state->State.Meshes)
          if (m.ProfileID == run.ProfileID()) mesh = &m;
      if (!mesh) {
        ++lost;
        run.fail(victim, Format("kill %d (%s after %d ms): the mesh is gone after the restart%s",
                                kills, request.Operation, static_cast<int>(delay.count()),
                                state ? "" : ": " + state.error().Text()));
      } else if (what == 2 && reported && mesh->NetworkKeySet != wantKey) {
        ++lost;
        run.fail(victim, Format("kill %d: the Network Key %s reported before the kill was lost",
                                kills, wantKey ? "set" : "clear"));
      }
      // A change the kill cut short is made again; the mesh then agrees.
      if (what == 2 && mesh && mesh->NetworkKeySet != wantKey) {
        if (Result<void> redone = callOK(run.Machine(victim), keyRequest(wantKey)); !redone)
          run.fail(victim, "changing the Network Key again: " + redone.error().Text());
      }
      keySet = wantKey;
      if (!run.ConvergeUntil({victim}, settled, 60s)) {
        run.fail(victim, Format("kill %d (%s after %d ms): did not converge within 60 s", kills,
                                request.Operation, static_cast<int>(delay.count())));
        break;
      }
      converged.push_back(std::chrono::steady_clock::now() - down);
    }
    run.Converge(run.All(), others);
  }
  if (kills < kKills) run.fail(victim, Format("%d kills of %d", kills, kKills));
  run.CheckPeers(run.All(), others);
  run.PingAll(run.All(), always);
  return run.Report(Format(
      "scenario 8: kill -9 of %s's controller at random moments of sync and apply (seed %d)\n"
      "kills %d (%d while the request was under way), states checked %d, lost %d; converged "
      "after each kill: %s",
      run.Verdict(victim).name, static_cast<long long>(seed), kills, cutShort, checked, lost,
      spread(converged)));
}

Result<void> RunTunnelRepairScenario(const Context& ctx, const ScenarioOptions& options,
                                     Output& out) {
  if (options.machines < 4) return Error::New("scenario 9 needs at least 4 machines");
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({}); !started) return started;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::size_t witness = run.Size() - 1;
  const struct {
    std::size_t machine;
    std::string_view fault;
    std::string_view what;
  } faults[] = {{0, "stop-tunnel", "its tunnel service stopped"},
                {1, "delete-config", "its tunnel configuration deleted"},
                {2, "delete-service", "its tunnel service deleted"}};
  std::string times;
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    run.PingAll(run.All(), always);
    for (const auto& f : faults) {
      Result<std::string> hit = run.Machine(f.machine).Control("fault\n" + std::string(f.fault));
      if (!hit || hit->empty() || hit->starts_with("error: ")) {
        run.fail(f.machine, Format("%s: %s", f.fault, hit ? *hit : hit.error().Text()));
        continue;
      }
      const auto broken = std::chrono::steady_clock::now();
      // The fault is real: no tunnel runs, or none is configured.
      if (f.fault != "delete-config" && run.Answers(f.machine, witness, 4))
        run.fail(f.machine, "answered with its tunnel service stopped");
      if (f.fault == "delete-config" && !peerLines(run.Machine(f.machine)).empty())
        run.fail(f.machine, "its tunnel configuration is still there");
      // Repaired at the next sync.
      program::windowsPipeRequest sync;
      sync.Operation = "sync";
      const Result<void> synced = callOK(run.Machine(f.machine), sync);
      run.Verdict(f.machine).lastSync = synced ? "ok" : "failed";
      const Result<std::string> services = run.Machine(f.machine).Control("services\n");
      const bool tunnelRuns = services &&
                              *services != std::string(program::kWindowsServiceName) + "\n" &&
                              !services->empty();
      if (!tunnelRuns || static_cast<int>(peerLines(run.Machine(f.machine)).size()) != others) {
        run.fail(f.machine, Format("%s: not repaired at the next sync", f.what));
        continue;
      }
      bool answered = true;
      for (std::size_t j = 0; j < run.Size(); ++j)
        if (j != f.machine) answered = run.Answers(f.machine, j, 4) && answered;
      if (!answered) {
        run.fail(f.machine, Format("%s: pings did not resume after the repair", f.what));
        continue;
      }
      times += Format("; %s (%s) repaired in %s", run.Verdict(f.machine).name, f.what,
                      seconds(std::chrono::steady_clock::now() - broken));
    }
  }
  run.CheckPeers(run.All(), others);
  run.PingAll(run.All(), always);
  return run.Report("scenario 9: tunnels broken behind the controller's back" + times);
}

namespace {

// Two private keys whose public keys derive the same mesh IPv4 address for
// the mesh of `meshToken`, found by drawing keys until two meet (24 bits:
// some thousands of draws), and how many were drawn.
struct CollidingKeys {
  std::string first, second;  // base64 private keys
  std::string ipv4;
  int drawn = 0;
};

Result<CollidingKeys> collidingKeys(std::string_view meshToken) {
  Result<enrollment::Invite> invite = enrollment::ParseInvite(meshToken);
  if (!invite) return invite.error();
  std::map<std::string, Key25519> seen;
  for (int drawn = 1; drawn <= 1'000'000; ++drawn) {
    Result<Key25519> key = GenerateX25519PrivateKey();
    if (!key) return key.error();
    Result<Key25519> publicKey = X25519BasePoint(*key);
    if (!publicKey) return publicKey.error();
    Result<enrollment::Addressing> derived =
        enrollment::DeriveAddressing(Base64Encode(*publicKey), *invite);
    if (!derived) return derived.error();
    const std::string ipv4 = derived->LocalAddresses()[0].String();
    const auto [at, fresh] = seen.try_emplace(ipv4, *key);
    if (!fresh)
      return CollidingKeys{.first = Base64Encode(at->second),
                           .second = Base64Encode(*key),
                           .ipv4 = ipv4,
                           .drawn = drawn};
  }
  return Error::New("no two of a million keys collided");
}

Result<void> writePrivateFile(const std::filesystem::path& path, const std::string& text) {
  const mode_t previous = umask(0077);
  std::ofstream file(path);
  file << text << "\n";
  file.close();
  umask(previous);
  if (!file) return Errorf("writing %s failed", path.string());
  return {};
}

}  // namespace

Result<void> RunIPv4CollisionScenario(const Context& ctx, const ScenarioOptions& options,
                                      Output& out) {
  if (options.machines < 4) return Error::New("scenario 10 needs at least 4 machines");
  Result<CollidingKeys> keys = collidingKeys(kMeshToken);
  if (!keys) return keys.error();
  std::error_code made;
  std::filesystem::create_directories(options.dir, made);
  if (made) return Errorf("creating %s: %s", options.dir, made.message());
  const std::filesystem::path firstKey = std::filesystem::path(options.dir) / "colliding-1.key",
                              secondKey = std::filesystem::path(options.dir) / "colliding-2.key";
  if (Result<void> written = writePrivateFile(firstKey, keys->first); !written) return written;
  if (Result<void> written = writePrivateFile(secondKey, keys->second); !written) return written;
  LabRun run(ctx, options, out);
  const std::size_t count = static_cast<std::size_t>(options.machines);
  if (Result<void> started = run.Start(
          {.placement =
               [&](std::size_t i) {
                 MachinePlacement placement;
                 if (i + 2 < count) return placement;
                 placement.machineFlags = {
                     "-private-key",      (i + 2 == count ? firstKey : secondKey).string(),
                     "-private-key-mesh", std::string(kMeshToken),
                     "-endpoint",         Format("192.0.2.%d:51820", 11 + static_cast<int>(i))};
                 return placement;
               },
           .allowIPv4Collision = true});
      !started)
    return started;
  const std::size_t colliderA = count - 2, colliderB = count - 1;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::vector<std::size_t> rest = allBut(run, {colliderA, colliderB});
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    for (const std::size_t i : {colliderA, colliderB})
      if (run.Verdict(i).ipv4 != keys->ipv4)
        run.fail(i, Format("IPv4 %s, expected the colliding %s", run.Verdict(i).ipv4, keys->ipv4));
  }
  run.CheckPeers(run.All(), others);
  run.CheckSynced(run.All());
  // Every other pair over both families; the colliding pair, and everyone
  // to them, over IPv6.
  run.PingAll(rest, always);
  for (const std::size_t i : run.All()) {
    for (const std::size_t j : {colliderA, colliderB})
      if (i != j) run.PingOver(i, j, 6);
  }
  for (const std::size_t i : {colliderA, colliderB})
    for (const std::size_t j : rest)
      run.PingOver(i, j, 6);
  return run.Report(Format(
      "scenario 10: %s and %s derive the same IPv4 address %s (found in %d keys); the server "
      "admits both",
      run.Verdict(colliderA).name, run.Verdict(colliderB).name, keys->ipv4, keys->drawn));
}

Result<void> RunJoinScenario(const Context& ctx, const ScenarioOptions& options, Output& out) {
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({}); !started) return started;
  const int others = static_cast<int>(run.Size()) - 1;
  if (run.JoinAll()) run.Converge(run.All(), others);
  run.CheckPeers(run.All(), others);
  run.PingAll(run.All(), always);
  return run.Report(
      Format("scenario 1: %d machines join one mesh with endpoints", static_cast<int>(run.Size())));
}

Result<void> RunNATScenario(const Context& ctx, const ScenarioOptions& options, Output& out) {
  // Every member ranks the candidates alike and probes at most eight; the
  // relay machine is the only one that answers, so it must be among them.
  if (options.machines > static_cast<int>(rendezvous::kMaxProbedCandidates))
    return Errorf("scenario 2 runs 2 to %d machines: an election probes at most %d candidates",
                  static_cast<int>(rendezvous::kMaxProbedCandidates),
                  static_cast<int>(rendezvous::kMaxProbedCandidates));
  LabRun run(ctx, options, out);
  constexpr std::size_t kRelay = 0;
  if (Result<void> started =
          run.Start({.stunServer = true,
                     .placement =
                         [](std::size_t i) {
                           return i == kRelay ? MachinePlacement{.behindNAT = false, .relay = true}
                                              : MachinePlacement{.behindNAT = true, .relay = false};
                         }});
      !started)
    return started;
  const int members = static_cast<int>(run.Size());
  std::vector<std::size_t> natted = run.All();
  natted.erase(natted.begin() + kRelay);

  // A NATed machine's one tunnel peer (which must be the relay, carrying
  // every other member's addresses); nothing when it holds none or more.
  const auto relayedPeer = [&](std::size_t i) -> std::optional<std::string> {
    const std::vector<std::string> lines = peerLines(run.Machine(i));
    if (lines.size() != 1) return std::nullopt;
    return lines.front();
  };
  const auto carriesEveryone = [&](std::size_t i, const std::string& line) {
    const std::string allowed = "," + field(line, "allowed") + ",";
    for (std::size_t j = 0; j < run.Size(); ++j) {
      if (j == i) continue;
      for (const std::string& prefix : {run.Verdict(j).ipv4, run.Verdict(j).ipv6})
        if (prefix.empty() || allowed.find("," + prefix + ",") == std::string::npos) return false;
    }
    return true;
  };
  // The relay's tunnel peer of machine `i`, found by its key.
  const auto relayPeerOf = [&](std::size_t i) -> std::optional<std::string> {
    for (const std::string& line : peerLines(run.Machine(kRelay)))
      if (field(line, "peer") == run.Verdict(i).publicKey) return line;
    return std::nullopt;
  };
  const auto settled = [&] {
    run.Observe(run.All());
    if (static_cast<int>(peerLines(run.Machine(kRelay)).size()) != members - 1) return false;
    for (const std::size_t i : natted) {
      const std::optional<std::string> line = relayedPeer(i);
      if (!line || field(*line, "peer") != run.Verdict(kRelay).publicKey ||
          !carriesEveryone(i, *line) || run.Verdict(i).relay != run.Verdict(kRelay).name)
        return false;
    }
    return true;
  };

  // The relay first, with its endpoint; the NATed machines then discover
  // theirs as they join.
  if (run.JoinAll()) {
    if (!run.ConvergeUntil(run.All(), settled, 60s))
      run.fail(kRelay, "the mesh did not settle on the relay within 60 s");
  }
  run.CheckPeers({kRelay}, members - 1);
  run.CheckPeers(natted, 1);
  const MachineVerdict& relay = run.Verdict(kRelay);
  if (relay.relay != relay.name) run.fail(kRelay, Format("relay %s, expected itself", relay.relay));
  if (relay.endpoint != run.Machine(kRelay).Address() + ":51820")
    run.fail(kRelay, Format("advertises %s, expected its own %s:51820", relay.endpoint,
                            run.Machine(kRelay).Address()));
  for (const std::size_t i : natted) {
    const MachineVerdict& v = run.Verdict(i);
    const std::string& nat = run.Machine(i).PublicAddress();
    if (v.relay != relay.name) run.fail(i, Format("relay %s, expected %s", v.relay, relay.name));
    // Later discoveries go to the relay's STUN server first.
    const std::string preferred = field(run.Session(i), "stun");
    if (preferred != Format("stun:%s:3478", run.Machine(kRelay).Address()))
      run.fail(i, Format("prefers STUN server %s, expected the relay's", preferred));
    // Discovered: the NAT's public address, seen by the lab's STUN server.
    if (endpointHost(v.endpoint) != nat)
      run.fail(i, Format("advertises %s, expected its NAT's address %s", v.endpoint, nat));
    if (const std::optional<std::string> line = relayedPeer(i); line) {
      if (field(*line, "peer") != relay.publicKey)
        run.fail(i, "its one peer is not the relay " + relay.name);
      else if (!carriesEveryone(i, *line))
        run.fail(i, "the relay's peer does not carry every member's addresses");
    }
    // The relay reaches it at its NAT: from the server's list, or where its
    // packets came from.
    const std::optional<std::string> seen = relayPeerOf(i);
    if (!seen) {
      run.fail(kRelay, "no peer for " + v.name);
    } else if (endpointHost(field(*seen, "endpoint")) != nat) {
      run.fail(kRelay, Format("reaches %s at %s, expected its NAT's address %s", v.name,
                              field(*seen, "endpoint"), nat));
    }
  }
  // Between NATed machines through the relay, and to and from the relay.
  run.PingAll(run.All(), always);
  // The relay's forwarding is what joins them: without it two NATed
  // machines lose each other, and find each other again once it is back.
  if (run.Real() && natted.size() >= 2) {
    const NetworkNamespace& relaySpace = run.Machine(kRelay).Namespace();
    const auto forwarding = [&](const char* on) {
      if (Result<void> set = relaySpace.Sysctl({Format("net.ipv4.ip_forward=%s", on),
                                                Format("net.ipv6.conf.all.forwarding=%s", on)});
          !set)
        run.fail(kRelay, "switching forwarding: " + set.error().Text());
    };
    forwarding("0");
    run.Ping(natted[0], natted[1], /*expected=*/false);
    forwarding("1");
    run.Ping(natted[0], natted[1], /*expected=*/true);
  }
  return run.Report(Format(
      "scenario 2: %d machines behind NAT discover their endpoints by STUN; %s, not behind NAT, "
      "is elected relay and forwards",
      members - 1, relay.name));
}

Result<void> RunNetworkKeyScenario(const Context& ctx, const ScenarioOptions& options,
                                   Output& out) {
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({}); !started) return started;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::size_t odd = run.Size() - 1;
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    const std::string shared = newNetworkKey(), other = newNetworkKey();
    for (std::size_t i = 0; i < run.Size(); ++i) {
      program::windowsPipeRequest set;
      set.Operation = "network-key-set";
      set.ProfileID = run.ProfileID();
      set.NetworkKey = i == odd ? other : shared;
      if (Result<void> done = callOK(run.Machine(i), set); !done)
        run.fail(i, "setting the Network Key: " + done.error().Text());
    }
    run.Converge(run.All(), others);
  }
  run.CheckPeers(run.All(), others);
  // Every tunnel carries a preshared key for every peer.
  for (std::size_t i = 0; i < run.Size(); ++i) {
    for (const std::string& line : peerLines(run.Machine(i)))
      if (line.find(" psk yes ") == std::string::npos)
        run.fail(i, "a peer without the Network Key: " + line.substr(0, 50));
  }
  // The machine with another key reaches nobody, and nobody reaches it.
  run.PingAll(run.All(), [odd](std::size_t i, std::size_t j) { return i != odd && j != odd; });
  return run.Report(Format("scenario 3: a Network Key on every machine; %s holds a different one",
                           run.Verdict(odd).name));
}

Result<void> RunLeaveScenario(const Context& ctx, const ScenarioOptions& options, Output& out) {
  constexpr int kExpirySeconds = 4;
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({.peerExpirySeconds = kExpirySeconds}); !started)
    return started;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::size_t leaver = run.Size() - 1;
  std::vector<std::size_t> stay = run.All();
  stay.pop_back();
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    const std::string ipv4 = run.Verdict(leaver).ipv4, ipv6 = run.Verdict(leaver).ipv6;
    // It leaves: its process ends and it stops registering. The others keep
    // syncing until the server has let its peer expire.
    run.Machine(leaver).Stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kExpirySeconds + 2);
    while (std::chrono::steady_clock::now() < until && !ctx.Done()) {
      run.Converge(stay, others - 1);
      std::this_thread::sleep_for(500ms);
    }
    run.Converge(stay, others - 1);
    for (const std::size_t i : stay) {
      const int peers = static_cast<int>(peerLines(run.Machine(i)).size());
      if (peers != others - 1)
        run.fail(i, Format("%d peers after %s left, expected %d", peers, run.Verdict(leaver).name,
                           others - 1));
    }
    // It comes back with the same token and its old identity.
    if (Result<void> restarted = run.Machine(leaver).Start(
            options.labExecutable, run.Network().Origin(),
            (std::filesystem::path(options.dir) / "ca.pem").string(), options.dataPlane);
        !restarted) {
      run.fail(leaver, "restarting: " + restarted.error().Text());
    } else if (run.Join(leaver, /*expectCreated=*/false)) {
      if (run.Verdict(leaver).ipv4 != ipv4 || run.Verdict(leaver).ipv6 != ipv6)
        run.fail(leaver, "came back with other addresses");
      run.Converge(run.All(), others);
    }
  }
  run.CheckPeers(run.All(), others);
  run.PingAll(run.All(), always);
  return run.Report(Format("scenario 4: %s leaves (its peer expires after %d s) and rejoins",
                           run.Verdict(leaver).name, kExpirySeconds));
}

// What machine `i`'s controller answers to "health", checked against what
// the lab found of it: its one mesh with the addresses it joined with, a
// last sync that succeeded, and exactly `peers` (by public key) in its
// tunnel, all with a completed handshake on the real data plane. The
// record, or nothing when it could not be had.
std::optional<program::healthState> checkHealth(LabRun& run, std::size_t i,
                                                const std::vector<std::size_t>& peers) {
  program::windowsPipeRequest request;
  request.Operation = "health";
  Result<program::windowsPipeResponse> answer = call(run.Machine(i), request);
  if (!answer || !answer->OK || !answer->Health) {
    run.fail(i, "health: " + (answer ? answer->Error : answer.error().Text()));
    return std::nullopt;
  }
  const program::healthState& health = *answer->Health;
  if (health.Meshes.size() != 1) {
    run.fail(i, Format("health lists %d meshes, expected 1", health.Meshes.size()));
    return health;
  }
  const program::healthMesh& mesh = health.Meshes.front();
  const MachineVerdict& verdict = run.Verdict(i);
  if (mesh.ProfileID != run.ProfileID()) run.fail(i, "health names another mesh");
  if (mesh.IPv4Address + "/32" != verdict.ipv4 && mesh.IPv4Address != verdict.ipv4)
    run.fail(i, Format("health says IPv4 %s, the table %s", mesh.IPv4Address, verdict.ipv4));
  if (mesh.IPv6Address + "/128" != verdict.ipv6 && mesh.IPv6Address != verdict.ipv6)
    run.fail(i, Format("health says IPv6 %s, the table %s", mesh.IPv6Address, verdict.ipv6));
  if (mesh.LastSync != program::kHealthSyncOK)
    run.fail(i, Format("health says the last sync was %q (%s)", mesh.LastSync, mesh.SyncError));
  if (!mesh.TunnelUp) run.fail(i, "health says the tunnel is down");
  std::vector<std::string> want;
  for (const std::size_t j : peers)
    want.push_back(run.Verdict(j).publicKey);
  std::vector<std::string> have;
  for (const program::healthPeer& peer : mesh.Peers) {
    have.push_back(peer.PublicKey);
    if (run.Real() && !peer.LastHandshakeAge)
      run.fail(i, Format("health shows no handshake with %s", run.NameOf(peer.PublicKey)));
  }
  std::ranges::sort(want);
  std::ranges::sort(have);
  if (have != want || mesh.PeerCount != want.size())
    run.fail(i, Format("health lists %d peers (%d counted), the lab expected %d", have.size(),
                       mesh.PeerCount, want.size()));
  return health;
}

Result<void> RunLeaveCommandScenario(const Context& ctx, const ScenarioOptions& options,
                                     Output& out) {
  constexpr int kExpirySeconds = 4;
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({.peerExpirySeconds = kExpirySeconds}); !started)
    return started;
  const int others = static_cast<int>(run.Size()) - 1;
  const std::size_t leaver = run.Size() - 1;
  std::vector<std::size_t> stay = run.All();
  stay.pop_back();
  std::string statusShown;
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    run.Observe(run.All());
    // The administrator's leave: the controller takes the mesh off this
    // machine and stops registering it.
    program::windowsPipeRequest leave;
    leave.Operation = "leave";
    leave.ProfileID = run.ProfileID();
    if (Result<void> left = callOK(run.Machine(leaver), leave); !left) {
      run.fail(leaver, "leave: " + left.error().Text());
    } else {
      run.Verdict(leaver).lastSync = "left";
      if (!tunnelPublicKey(run.Machine(leaver)).empty())
        run.fail(leaver, "its tunnel is still there after leave");
      program::windowsPipeRequest health;
      health.Operation = "health";
      Result<program::windowsPipeResponse> after = call(run.Machine(leaver), health);
      if (!after || !after->OK || !after->Health || !after->Health->Meshes.empty())
        run.fail(leaver, "health still lists a mesh after leave");
    }
    // The others drop it once the server has let its peer expire.
    const bool dropped = run.ConvergeUntil(
        stay,
        [&] {
          for (const std::size_t i : stay)
            if (static_cast<int>(peerLines(run.Machine(i)).size()) != others - 1) return false;
          return true;
        },
        std::chrono::seconds(kExpirySeconds + 20));
    if (!dropped)
      for (const std::size_t i : stay)
        run.fail(i, Format("still holds %s after it left", run.Verdict(leaver).name));
  }
  run.CheckPeers(stay, others - 1);
  run.PingAll(stay, always);
  // What each remaining machine's controller reports agrees with the table;
  // the first one's, as `talvane status` prints it, goes with the verdict.
  for (const std::size_t i : stay) {
    std::vector<std::size_t> peers = stay;
    std::erase(peers, i);
    const std::optional<program::healthState> health = checkHealth(run, i, peers);
    if (i == stay.front() && health) statusShown = program::formatWindowsHealthTable(*health);
  }
  if (!statusShown.empty())
    out.Write(Format("talvane status on %s:\n%s\n", run.Verdict(stay.front()).name, statusShown));
  return run.Report(
      Format("scenario 12: %s leaves with the leave command; the others drop it "
             "and their health agrees with this table",
             run.Verdict(leaver).name));
}

Result<void> RunServerRestartScenario(const Context& ctx, const ScenarioOptions& options,
                                      Output& out) {
  LabRun run(ctx, options, out);
  if (Result<void> started = run.Start({}); !started) return started;
  const int others = static_cast<int>(run.Size()) - 1;
  if (run.JoinAll()) {
    run.Converge(run.All(), others);
    if (Result<void> restarted = run.Network().RestartServer(); !restarted) return restarted;
    // The first round re-registers everyone with the empty server; the
    // next ones bring the lists back.
    run.Converge(run.All(), others);
  }
  run.CheckPeers(run.All(), others);
  run.PingAll(run.All(), always);
  return run.Report("scenario 5: the server restarts empty and the machines converge again");
}

Result<void> RunScenarioCommand(const Context& ctx, std::span<const std::string> args) {
  FlagSet flags("scenario", StandardError());
  std::uint64_t machines = 0;
  ScenarioOptions options;
  flags.Uint("n", &machines, 4, "number of `machines`");
  flags.String("data-plane", &options.dataPlane, "auto",
               "`real` (wireguard-go in network namespaces), `sim` (control plane only), or "
               "auto: real where this host can run it, else sim");
  flags.String("server", &options.serverExecutable, "", "the talvane-server `program`");
  flags.String("windows-build", &options.windowsBuildDir, "",
               "the Windows build `tree` whose talvane.exe Wine machines run (scenario 11; "
               "default: build/windows beside this program's build tree)");
  if (Result<void> parsed = flags.Parse(args); !parsed)
    return parsed.error().Is(kErrHelp) ? parsed.error() : kErrLabFlagsReported;
  if (flags.Args().size() != 1) return Error::New("scenario needs exactly one scenario number");
  if (machines < 2 || machines > 500) return Error::New("-n must be from 2 to 500");
  if (options.dataPlane != "real" && options.dataPlane != "sim" && options.dataPlane != "auto")
    return Errorf("unknown data plane %q: real, sim or auto", options.dataPlane);
  if (options.dataPlane == "auto") {
    const Result<void> usable = RealDataPlaneUsable();
    options.dataPlane = usable ? "real" : "sim";
    if (!usable) options.dataPlaneNote = "the real one cannot run here: " + usable.error().Text();
  }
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
  // <root>/build/<preset>/src/cmd/talvane-lab/talvane-lab: the Windows
  // tree is <root>/build/windows.
  if (options.windowsBuildDir.empty())
    options.windowsBuildDir =
        (self.parent_path().parent_path().parent_path().parent_path().parent_path() / "windows")
            .string();
  options.dir = (std::filesystem::temp_directory_path() /
                 Format("talvane-lab-%d", static_cast<int>(getpid())))
                    .string();
  const std::string& which = flags.Args()[0];
  if (which == "1") return RunJoinScenario(ctx, options, StandardOutput());
  if (which == "2") return RunNATScenario(ctx, options, StandardOutput());
  if (which == "3") return RunNetworkKeyScenario(ctx, options, StandardOutput());
  if (which == "4") return RunLeaveScenario(ctx, options, StandardOutput());
  if (which == "5") return RunServerRestartScenario(ctx, options, StandardOutput());
  if (which == "7") return RunUnresolvableEndpointScenario(ctx, options, StandardOutput());
  if (which == "8") return RunControllerKillScenario(ctx, options, StandardOutput());
  if (which == "9") return RunTunnelRepairScenario(ctx, options, StandardOutput());
  if (which == "10") return RunIPv4CollisionScenario(ctx, options, StandardOutput());
  if (which == "11") return RunWindowsScenario(ctx, options, StandardOutput());
  if (which == "12") return RunLeaveCommandScenario(ctx, options, StandardOutput());
  if (which == "6") {
    if (!flags.IsSet("n")) options.machines = 200;
    return RunScaleScenario(ctx, options, StandardOutput());
  }
  return Errorf("unknown scenario %q", which);
}

}  // namespace tvn::lab
