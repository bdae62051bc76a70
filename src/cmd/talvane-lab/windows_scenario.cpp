// Scenario 11: the Windows executable in the mesh, beside native lab
// machines.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "cmd/talvane-lab/lab_machine.h"
#include "cmd/talvane-lab/lab_network.h"
#include "cmd/talvane-lab/scenarios.h"
#include "cmd/talvane-lab/uapi_driver.h"
#include "cmd/talvane-lab/wine_machine.h"
#include "cmd/talvane/pipe/windows_pipe.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

// The same token is given to every member's join, so all four end up in one mesh.
constexpr std::string_view kMeshToken = "5d0c8e21-7b4a-4c39-9e62-1f8a3b7d2c05";
// Short, so that the machine that uninstalls drops out of the others' lists
// within the scenario: it stops syncing, and its peer expires.
constexpr int kPeerExpirySeconds = 20;

// One machine of the scenario: a native lab machine, or a Wine machine
// running talvane.exe.
struct Member {
  // Exactly one of native and wine is set; every accessor below chooses by whether native is set.
  LabMachineProcess* native = nullptr;
  WineMachine* wine = nullptr;
  // Mesh addresses: a native member's come from its join response, and a Wine member's from its
  // adapter in CheckPeers. They may carry a "/length", which PingAll strips.
  std::string ipv4 = "";
  std::string ipv6 = "";
  // The peer count from the last CheckPeers.
  int peers = 0;
  // "-" while no peers were seen; otherwise "yes" only when every peer line shows a preshared key.
  std::string psk = "-";
  // "ok" or "failed" from the latest Sync; Converge and CheckPeers both require "ok".
  std::string lastSync = "-";
  bool pingsChecked = false;
  int pingsAnswered = 0, pingsSent = 0;
  // Set once the machine uninstalls; Converge, CheckPeers and PingAll skip it from then on, and
  // Report shows "uninstall" in its row.
  bool uninstalled = false;
  // Each entry becomes one FAIL line in Report and counts toward the verdict.
  std::vector<std::string> failures = {};

  const std::string& Name() const { return native ? native->Name() : wine->Name(); }
  const std::string& Address() const { return native ? native->Address() : wine->Address(); }
  const NetworkNamespace& Namespace() const {
    return native ? native->Namespace() : wine->Namespace();
  }
  // A native machine is asked for "tunnels" on its control channel; if that fails, an empty report
  // is used, which counts as zero peers.
  std::string Tunnels() const {
    if (wine) return wine->TunnelReport();
    Result<std::string> report = native->Control("tunnels\n");
    return report ? *report : std::string();
  }
  // The member's peer count is the number of lines PeerLines finds in its tunnel report.
  int PeerCount() const { return static_cast<int>(PeerLines(Tunnels()).size()); }
  void Fail(std::string what) { failures.push_back(std::move(what)); }
};

// A request to a native machine's controller, as its commands send it.
Result<program::windowsPipeResponse> callNative(const LabMachineProcess& machine,
                                                const program::windowsPipeRequest& request) {
  // The encoded pipe request follows the "call" line, the same form the native machine's commands
  // send.
  Result<std::string> answer =
      machine.Control("call\n" + program::encodeWindowsPipeRequest(request));
  if (!answer) return answer.error();
  // An answer such as "error: no mesh" becomes the error "no mesh"; 7 is the length of "error: ".
  if (answer->starts_with("error: ")) return Error::New(answer->substr(7));
  Result<program::windowsPipeResponse> response = program::decodeWindowsPipeResponse(*answer);
  if (!response) return response.error();
  // A response that decodes but has OK false is turned into its error text.
  if (!response->OK) return Error::New(response->Error);
  return response;
}

// 32 random bytes in base64, 44 characters; an empty string when the random source fails.
std::string newNetworkKey() {
  std::array<std::uint8_t, 32> key{};
  if (!SecureRandomFill(key)) return "";
  return Base64Encode(key);
}

// Tenths are truncated: 12 345 ms gives 123 tenths, which prints as "12.3 s".
std::string seconds(std::chrono::steady_clock::duration d) {
  const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return Format("%d.%d s", tenths / 10, tenths % 10);
}

class WindowsRun {
 public:
  WindowsRun(const Context& ctx, const ScenarioOptions& options, Output& out)
      : ctx_(ctx), options_(options), out_(out), real_(options.dataPlane == "real") {}

  // The checks run before anything is built, so a host that lacks root, Wine, the Windows build or
  // the real data plane gets an error saying so, and no network is made.
  Result<void> Start() {
    if (geteuid() != 0)
      return Error::New("the lab needs root: its internet is made of network namespaces");
    if (Result<void> wine = WineUsable(); !wine)
      return Errorf("Wine machines cannot run here: %w", wine.error());
    Result<WinePrograms> programs =
        WinePrograms::InBuildTree(options_.windowsBuildDir, options_.labExecutable, real_);
    if (!programs) return Errorf("Wine machines cannot run here: %w", programs.error());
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
                                               .peerExpirySeconds = kPeerExpirySeconds});
    if (!network) return network.error();
    network_ = std::move(*network);
    // Two native machines are added first and two Wine machines last, so members_.back() is always
    // a Wine machine; Report and the uninstall step rely on that.
    for (int i = 0; i < 2; ++i) {
      Result<LabMachineProcess*> added = network_->AddMachine();
      if (!added) return added.error();
      members_.push_back(Member{.native = *added});
    }
    for (int i = 0; i < 2; ++i) {
      Result<WineMachine*> added = network_->AddWineMachine(*programs);
      if (!added) return added.error();
      members_.push_back(Member{.wine = *added});
    }
    return {};
  }

  std::vector<Member>& Members() { return members_; }
  const std::string& ProfileID() const { return profileID_; }

  bool Join(Member& m) {
    // Every member listens on UDP 51820 at its own lab address.
    const std::string endpoint = m.Address() + ":51820";
    if (m.native) {
      program::windowsPipeRequest join;
      join.Operation = "join";
      join.MeshToken = std::string(kMeshToken);
      join.TalvaneOrigin = network_->Origin();
      join.Endpoint = endpoint;
      join.ListenPort = 51820;
      Result<program::windowsPipeResponse> joined = callNative(*m.native, join);
      if (!joined) {
        m.Fail("join: " + joined.error().Text());
        return false;
      }
      // Each native join overwrites profileID_; both join the same mesh. Wine members have no
      // response to read it from, yet the Network Key step uses it for all four.
      if (joined->State.Meshes && !joined->State.Meshes->empty()) {
        m.ipv4 = joined->State.Meshes->front().IPv4Address;
        m.ipv6 = joined->State.Meshes->front().IPv6Address;
        profileID_ = joined->State.Meshes->front().ProfileID;
      }
      return true;
    }
    // The token goes in on standard input, as -invite-stdin reads it.
    Result<std::string> joined =
        m.wine->Talvane({"join", "-talvane", network_->OriginByName(), "-invite-stdin", "-endpoint",
                         endpoint, "-listen-port", "51820"},
                        std::string(kMeshToken) + "\n");
    if (!joined) {
      m.Fail("join: " + joined.error().Text());
      return false;
    }
    // Unexpected output counts as a failure, but the join still counts as done and the scenario
    // goes on.
    if (*joined != "This machine joined the mesh.\n") m.Fail("join said: " + *joined);
    return true;
  }

  void Sync(Member& m) {
    if (m.native) {
      program::windowsPipeRequest sync;
      sync.Operation = "sync";
      m.lastSync = callNative(*m.native, sync) ? "ok" : "failed";
    } else {
      m.lastSync = m.wine->Talvane({"mesh-sync-once"}) ? "ok" : "failed";
    }
  }

  // Sync rounds over the machines still installed until each holds
  // `peers` peers, for at most `limit`.
  void Converge(int peers, std::chrono::seconds limit) {
    // Each round syncs every installed member. The round converges only when all syncs succeeded
    // and every member has exactly `peers` peers. Hitting the deadline or cancellation returns
    // without reporting anything; CheckPeers reports what is still wrong.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ctx_.Done()) {
      bool converged = true;
      for (Member& m : members_) {
        if (m.uninstalled) continue;
        Sync(m);
        converged = converged && m.lastSync == "ok" && m.PeerCount() == peers;
      }
      if (converged || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(500ms);
    }
  }

  void CheckPeers(int peers, bool pskExpected) {
    for (Member& m : members_) {
      if (m.uninstalled) continue;
      // A Wine machine's addresses are what its tunnel service gave its
      // adapter.
      if (m.wine) {
        for (const std::string& address : m.wine->AdapterAddresses())
          (address.find(':') == std::string::npos ? m.ipv4 : m.ipv6) = address;
      }
      const std::vector<std::string> lines = PeerLines(m.Tunnels());
      m.peers = static_cast<int>(lines.size());
      if (m.peers != peers) m.Fail(Format("%d peers, expected %d", m.peers, peers));
      if (m.lastSync != "ok") m.Fail("its last sync did not succeed");
      // allPsk is false for an empty list, so a member with no peers shows "-" and fails when a
      // key is expected.
      const bool allPsk = !lines.empty() && std::all_of(lines.begin(), lines.end(), [](auto& l) {
        return l.find(" psk yes ") != std::string::npos;
      });
      m.psk = lines.empty() ? "-" : allPsk ? "yes" : "no";
      if (pskExpected && !allPsk) m.Fail("a peer without the Network Key");
    }
  }

  // Whether a machine's pings are real: a native machine's on the real
  // data plane; a Wine machine's when its adapters are real interfaces
  // (the lab's DLLs), not the stand-ins' records.
  bool PingsReal(const Member& m) const {
    // A native machine carries real packets whenever the whole run uses the real data plane; a
    // Wine machine does so only when its adapters are the lab's.
    return real_ && (m.native != nullptr || m.wine->RealDataPlane());
  }

  // Pings every pair whose both ends carry real packets, over mesh IPv4 and
  // IPv6.
  void PingAll() {
    // Each ordered pair is tried, both families: with four real members, each one sends 3 × 2 = 6
    // pings.
    for (Member& from : members_) {
      if (from.uninstalled || !PingsReal(from)) continue;
      from.pingsChecked = true;
      for (const Member& to : members_) {
        if (&to == &from || to.uninstalled || !PingsReal(to)) continue;
        for (const std::string& target : {to.ipv4, to.ipv6}) {
          ++from.pingsSent;
          const std::string address = target.substr(0, target.find('/'));
          bool answered = false;
          // Up to three tries of one ping with a 2-second wait each. An empty address is never
          // pinged, counts as unanswered, and is reported as "?".
          for (int attempt = 0; attempt < 3 && !answered && !ctx_.Done(); ++attempt)
            answered = !address.empty() &&
                       from.Namespace().Run({"ping", "-c", "1", "-W", "2", address}).has_value();
          if (answered) {
            ++from.pingsAnswered;
          } else {
            from.Fail(
                Format("no answer from %s at %s", to.Name(), address.empty() ? "?" : address));
          }
        }
      }
    }
  }

  Result<void> Report(std::chrono::steady_clock::duration took) {
    // A cancelled run returns the context's error before any table or verdict is printed.
    if (Result<void> err = ctx_.Err(); !err) return err;
    // The last member is a Wine machine, so its data plane decides the note in the heading.
    const bool wineReal = members_.back().wine->RealDataPlane();
    out_.Write(Format(
        "scenario 11: two Wine machines (talvane.exe) and two native ones in one mesh; a Network "
        "Key on all four; %s uninstalls (%s data plane%s; %s)\n",
        members_.back().Name(), options_.dataPlane,
        options_.dataPlaneNote.empty() ? "" : "; " + options_.dataPlaneNote,
        wineReal ? "Wine machines' wireguard.dll and iphlpapi.dll forward to the adapter host, "
                   "which runs wireguard-go and ip"
                 : "control plane only: no packets are exchanged, pings not checked"));
    std::string table =
        Format("%-8s %-18s %-18s %-44s %-6s %-4s %-10s %s\n", "machine", "executable", "IPv4",
               "IPv6", "peers", "psk", "last sync", "pings as expected");
    for (const Member& m : members_) {
      const std::string pings =
          m.pingsChecked ? Format("%d/%d", m.pingsAnswered, m.pingsSent) : "not checked";
      table += Format("%-8s %-18s %-18s %-44s %-6s %-4s %-10s %s\n", m.Name(),
                      m.native ? "native build" : "talvane.exe/Wine", m.ipv4, m.ipv6,
                      m.uninstalled ? "-" : std::to_string(m.peers), m.psk,
                      m.uninstalled ? "uninstall" : m.lastSync, pings);
    }
    out_.Write(table);
    int failures = 0;
    for (const Member& m : members_) {
      for (const std::string& failure : m.failures) {
        out_.Write(Format("FAIL %s: %s\n", m.Name(), failure));
        ++failures;
      }
    }
    out_.Write(Format("time: %s\n", seconds(took)));
    // The verdict counts individual failures, not members: one machine with two failures makes
    // "FAIL (2 checks)".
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
  std::vector<Member> members_;
  std::string profileID_;
};

}  // namespace

Result<void> RunWindowsScenario(const Context& ctx, const ScenarioOptions& options, Output& out) {
  const auto started = std::chrono::steady_clock::now();
  WindowsRun run(ctx, options, out);
  if (Result<void> ready = run.Start(); !ready) return ready;
  std::vector<Member>& members = run.Members();
  // Each member should see all others as peers: 3 with four members.
  const int others = static_cast<int>(members.size()) - 1;
  bool joined = true;
  // Join comes before && so every member joins even after an earlier failure, which is then
  // recorded on that member.
  for (Member& m : members)
    joined = run.Join(m) && joined;
  // When any join failed, the mesh steps are skipped, but Report still runs and prints the
  // failures.
  if (joined) {
    run.Converge(others, 60s);
    run.CheckPeers(others, /*pskExpected=*/false);
    run.PingAll();

    // One Network Key on all four: the tunnels carry it, traffic still
    // flows.
    const std::string key = newNetworkKey();
    for (Member& m : members) {
      if (m.native) {
        program::windowsPipeRequest set;
        set.Operation = "network-key-set";
        set.ProfileID = run.ProfileID();
        set.NetworkKey = key;
        if (Result<program::windowsPipeResponse> done = callNative(*m.native, set); !done)
          m.Fail("setting the Network Key: " + done.error().Text());
      } else {
        Result<std::string> done = m.wine->Talvane(
            {"network-key", "set", "-profile", run.ProfileID(), "-key-stdin"}, key + "\n");
        if (!done) m.Fail("network-key set: " + done.error().Text());
      }
    }
    run.Converge(others, 60s);
    run.CheckPeers(others, /*pskExpected=*/true);
    run.PingAll();

    // The last Wine machine uninstalls with its configuration; the others
    // drop it once its peer has expired at the server.
    Member& leaver = members.back();
    Result<std::string> uninstalled = leaver.wine->Talvane({"uninstall", "-remove-config"});
    if (!uninstalled) {
      leaver.Fail("uninstall: " + uninstalled.error().Text());
    } else if (!uninstalled->starts_with("Uninstallation completed")) {
      // The installed talvane.exe runs the uninstall, so its own file is
      // locked and left for the next reboot: both endings are a success.
      leaver.Fail("uninstall said: " + *uninstalled);
    }
    // It is marked uninstalled even when the uninstall failed, so the remaining checks cover only
    // the other three.
    leaver.uninstalled = true;
    // The limit is 20 + 30 = 50 seconds: the peer expiry plus a margin for the syncs that follow
    // it.
    run.Converge(others - 1, std::chrono::seconds(kPeerExpirySeconds + 30));
    run.CheckPeers(others - 1, /*pskExpected=*/true);
  }
  return run.Report(std::chrono::steady_clock::now() - started);
}

}  // namespace tvn::lab
