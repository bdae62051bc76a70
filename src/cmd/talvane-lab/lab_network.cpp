/*
 * Builds and tears down the lab's network out of Linux network namespaces, using `ip`, `nft`,
 * `openssl` and sysctls run as commands. `LabNetwork::Create` goes in a fixed order: a per-process
 * name prefix, the internet namespace with its bridge, certificates, the optional STUN server,
 * then the talvane server. Servers and machines are started inside their namespaces through `ip
 * netns exec`, and each start waits for a ready line in that program's log. Machines, normal or
 * Wine, share one numbering that fixes both their names and their addresses. A machine is either
 * bridged directly or placed behind a NAT namespace built by `addNAT`.
 */
#include "cmd/talvane-lab/lab_network.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "cmd/talvane-lab/control_socket.h"
#include "cmd/talvane-lab/machine_command.h"

namespace tvn::lab {
namespace {

using namespace std::chrono_literals;

}  // namespace

Result<std::string> LabMachineProcess::Control(std::string_view request) const {
  // The control socket lives in the machine's own directory, so each machine is reached at its own
  // path.
  return ControlExchange((std::filesystem::path(dir_) / kControlSocketName).string(), request);
}

Result<void> LabMachineProcess::Start(const std::string& labExecutable, const std::string& origin,
                                      const std::string& caFile, const std::string& dataPlane) {
  // The machine's log lies beside its control socket. `StartUntilReady` watches this file for the
  // ready line.
  const std::string log = (std::filesystem::path(dir_) / "machine.log").string();
  std::error_code made;
  // An existing directory is not an error for `create_directories`, so starting again reuses the
  // machine's files.
  std::filesystem::create_directories(dir_, made);
  if (made) return Errorf("creating %s: %s", dir_, made.message());
  // The lab executable runs its `machine` command inside the machine's namespace. `-relay` and the
  // placement's own flags come after the lab's flags.
  std::vector<std::string> argv = {"ip",      "netns", "exec",        ns_.Name(), labExecutable,
                                   "machine", "-root", dir_,          "-origin",  origin,
                                   "-ca",     caFile,  "-data-plane", dataPlane};
  if (placement_.relay) argv.push_back("-relay");
  argv.insert(argv.end(), placement_.machineFlags.begin(), placement_.machineFlags.end());
  // Waits up to 30 seconds for the ready line. `process_` is replaced only on success, so calling
  // Start again after Stop or Kill runs a new process.
  Result<ReadyProcess> started = StartUntilReady(argv, log, "talvane-lab machine: ready", 30s);
  if (!started) return Errorf("machine %s: %w", name_, started.error());
  process_ = std::move(started->process);
  return {};
}

Result<void> LabMachineProcess::Kill() {
  process_.Kill();
  // Each round lists every process still in the namespace and sends each one SIGKILL. The loop
  // ends only after a round finds none left, or fails once 10 seconds have passed, sleeping 20 ms
  // between rounds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    Result<std::string> pids = RunCommand({"ip", "netns", "pids", ns_.Name()});
    if (!pids) return Errorf("machine %s: listing its processes: %w", name_, pids.error());
    std::istringstream words(*pids);
    int left = 0;
    // Reads the whitespace-separated PIDs that `ip netns pids` prints; reading stops at the first
    // word that is not a number.
    for (long pid = 0; words >> pid;) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ++left;
    }
    if (left == 0) return {};
    if (std::chrono::steady_clock::now() > deadline)
      return Errorf("machine %s: %d processes outlived it in its namespace", name_, left);
    std::this_thread::sleep_for(20ms);
  }
}

Result<std::unique_ptr<LabNetwork>> LabNetwork::Create(Options options) {
  std::unique_ptr<LabNetwork> network(new LabNetwork(std::move(options)));
  // The PID makes namespace names unique to this lab process: with PID 4242 they are
  // "tvl4242-inet", "tvl4242-m1", "tvl4242-nat1" and so on.
  network->prefix_ = Format("tvl%d", static_cast<int>(getpid()));
  std::error_code made;
  std::filesystem::create_directories(network->options_.dir, made);
  // On any early return below, `network` is destroyed, and its destructor takes down whatever had
  // already been made.
  if (made) return Errorf("creating %s: %s", network->options_.dir, made.message());
  Result<NetworkNamespace> internet = NetworkNamespace::Create(network->prefix_ + "-inet");
  if (!internet) return Errorf("creating the lab's internet namespace: %w", internet.error());
  network->internet_ = std::move(*internet);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", "br0", "type", "bridge"},
        std::vector<std::string>{"link", "set", "dev", "br0", "up"},
        std::vector<std::string>{"address", "add", std::string(kServerAddress) + "/24", "dev",
                                 "br0"}}) {
    if (Result<std::string> done = network->internet_.IP(args); !done) return done.error();
  }
  // The certificates must exist before the server starts, since it is given server.pem and
  // server.key.
  if (Result<void> made = network->makeCertificates(); !made) return made.error();
  // The STUN server is started before the talvane server, which is then told to offer it.
  if (network->options_.stunServer) {
    if (Result<void> started = network->startSTUNServer(); !started) return started.error();
  }
  if (Result<void> started = network->startServer(); !started) return started.error();
  return network;
}

LabNetwork::~LabNetwork() {
  // Machines first (their tunnels and NATs end with them), then the
  // servers, then the internet namespace.
  machines_.clear();
  wineMachines_.clear();
  server_.Stop();
  stun_.Stop();
  internet_.Remove();
  std::error_code ignored;
  // Removing the lab's directory takes the certificates, logs and NAT rule files with it. A
  // failure here is ignored.
  std::filesystem::remove_all(options_.dir, ignored);
}

std::string LabNetwork::Origin() const {
  return Format("https://%s:%d", kServerAddress, kServerPort);
}

Result<void> LabNetwork::makeCertificates() {
  return MakeLabCertificates(options_.dir);
}

// Three openssl steps: a self-signed P-256 CA, then a server key and signing request, then the
// CA's signature on that request with the SAN extension file. Keys are written unencrypted
// (`-nodes`), both certificates are valid for two days, and the first step that fails aborts with
// its error.
Result<void> MakeLabCertificates(const std::string& directory) {
  const std::filesystem::path dir(directory);
  const std::string ca = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string();
  const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
  const std::string request = (dir / "server.csr").string(), ext = (dir / "server.ext").string();
  {
    // The block closes the stream, so the extension file is complete on disk before the signing
    // step reads it.
    std::ofstream out(ext);
    // The lab's server address, its name for Wine machines (whose WinHTTP
    // matches DNS names only), and loopback for runs without namespaces.
    out << "subjectAltName=IP:" << kServerAddress << ",DNS:" << kServerHostName << ",IP:127.0.0.1"
        << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", caKey, "-out", ca, "-days", "2", "-subj", "/CN=Talvane lab CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", request, "-subj", "/CN=" + std::string(kServerAddress)},
      {"openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
       "-out", cert, "-days", "2", "-extfile", ext},
  };
  for (const std::vector<std::string>& step : steps) {
    if (Result<std::string> done = RunCommand(step); !done)
      return Errorf("making the lab's certificates: %w", done.error());
  }
  return {};
}

Result<void> LabNetwork::startServer() {
  const std::filesystem::path dir(options_.dir);
  const std::string log = (dir / "server.log").string();
  std::vector<std::string> uris = options_.stunURIs;
  if (options_.stunServer) uris.push_back(Format("stun:%s:%d", kSTUNAddress, kSTUNPort));
  std::string stun;
  for (const std::string& uri : uris)
    stun += (stun.empty() ? "" : ",") + uri;
  Result<ReadyProcess> started = StartUntilReady(
      {"ip", "netns", "exec", internet_.Name(), options_.serverExecutable, "-listen", "",
       "-listen-tls", Format("%s:%d", kServerAddress, kServerPort), "-tls-cert",
       (dir / "server.pem").string(), "-tls-key", (dir / "server.key").string(), "-stun", stun,
       "-peer-expiry", std::to_string(options_.peerExpirySeconds),
       options_.allowIPv4Collision ? "-allow-ipv4-collision" : "-allow-ipv4-collision=false"},
      log, "talvane-server: serving", 15s);
  if (!started) return Errorf("the talvane server: %w", started.error());
  server_ = std::move(started->process);
  return {};
}

Result<void> LabNetwork::startSTUNServer() {
  if (Result<std::string> added =
          internet_.IP({"address", "add", std::string(kSTUNAddress) + "/24", "dev", "br0"});
      !added)
    return added.error();
  const std::string log = (std::filesystem::path(options_.dir) / "stun.log").string();
  Result<ReadyProcess> started =
      StartUntilReady({"ip", "netns", "exec", internet_.Name(), options_.labExecutable, "stun",
                       "-listen", Format("%s:%d", kSTUNAddress, kSTUNPort)},
                      log, "talvane-lab stun: serving", 15s);
  if (!started) return Errorf("the lab's STUN server: %w", started.error());
  stun_ = std::move(started->process);
  return {};
}

Result<void> LabNetwork::RestartServer() {
  // The same options are used for the new server. Machines keep running and must reach the new
  // server at the same origin.
  server_.Stop();
  return startServer();
}

Result<NetworkNamespace> LabNetwork::addNAT(int index, const NetworkNamespace& machine) {
  // For index 3 this makes namespace "<prefix>-nat3". Link "nat3" in the internet namespace pairs
  // with "wan" in the NAT namespace, and "lan" pairs with the machine's "eth0".
  Result<NetworkNamespace> nat = NetworkNamespace::Create(Format("%s-nat%d", prefix_, index));
  if (!nat) return Errorf("creating the NAT of machine m%d: %w", index, nat.error());
  const std::string link = Format("nat%d", index);
  if (Result<void> linked = ConnectNamespaces(internet_, link, *nat, "wan"); !linked)
    return linked.error();
  if (Result<void> linked = ConnectNamespaces(*nat, "lan", machine, "eth0"); !linked)
    return linked.error();
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"address", "add", Format("192.0.2.%d/24", 100 + index), "dev",
                                    "wan"},
           std::vector<std::string>{"address", "add", Format("%s.1/24", kPrivateNetwork), "dev",
                                    "lan"},
       }) {
    if (Result<std::string> done = nat->IP(args); !done) return done.error();
  }
  if (Result<std::string> bridged = internet_.IP({"link", "set", "dev", link, "master", "br0"});
      !bridged)
    return bridged.error();
  // A home router: what the machine sends goes out under the NAT's public
  // address; from outside only answers to that come back in.
  const std::string rules = (std::filesystem::path(options_.dir) / (link + ".nft")).string();
  {
    std::ofstream out(rules);
    out << "table ip nat {\n"
           "  chain postrouting {\n"
           "    type nat hook postrouting priority srcnat; policy accept;\n"
           "    oifname \"wan\" masquerade\n"
           "  }\n"
           "}\n"
           "table ip filter {\n"
           "  chain forward {\n"
           "    type filter hook forward priority filter; policy drop;\n"
           "    ct state established,related accept\n"
           "    iifname \"lan\" oifname \"wan\" accept\n"
           "  }\n"
           "}\n";
    // Checks the write before nft reads the file, so a short file is reported as a write error
    // rather than as a rule error.
    if (!out.flush()) return Errorf("writing %s failed", rules);
  }
  if (Result<std::string> loaded = nat->Run({"nft", "-f", rules}); !loaded)
    return Errorf("setting up the NAT of machine m%d: %w", index, loaded.error());
  // Without IPv4 forwarding the NAT namespace would drop the machine's packets, whatever the rules
  // say.
  if (Result<void> set = nat->Sysctl({"net.ipv4.ip_forward=1"}); !set) return set.error();
  return nat;
}

Result<WineMachine*> LabNetwork::AddWineMachine(const WinePrograms& programs) {
  // Counts both kinds of machine, so names and addresses never collide: after m1 and m2 the Wine
  // machine is w3 at 192.0.2.13.
  const int index = static_cast<int>(machines_.size() + wineMachines_.size()) + 1;
  const std::string name = Format("w%d", index);
  Result<NetworkNamespace> ns = NetworkNamespace::Create(prefix_ + "-" + name);
  if (!ns) return Errorf("creating machine %s's namespace: %w", name, ns.error());
  const std::string address = Format("192.0.2.%d", 10 + index);
  if (Result<void> linked = ConnectNamespaces(internet_, name, *ns, "eth0"); !linked)
    return linked.error();
  if (Result<std::string> bridged = internet_.IP({"link", "set", "dev", name, "master", "br0"});
      !bridged)
    return bridged.error();
  if (Result<std::string> added = ns->IP({"address", "add", address + "/24", "dev", "eth0"});
      !added)
    return added.error();
  // The Wine machine is given the server's address and the lab's CA file, and its own directory
  // under the lab's.
  Result<std::unique_ptr<WineMachine>> machine = WineMachine::Start(
      name, std::move(*ns), address, (std::filesystem::path(options_.dir) / name).string(),
      std::string(kServerAddress), (std::filesystem::path(options_.dir) / "ca.pem").string(),
      programs);
  if (!machine) return machine.error();
  wineMachines_.push_back(std::move(*machine));
  // The pointer stays valid as machines are added, because the vector holds unique_ptrs, and it
  // lives until the network is destroyed.
  return wineMachines_.back().get();
}

std::string LabNetwork::OriginByName() const {
  return Format("https://%s:%d", kServerHostName, kServerPort);
}

Result<LabMachineProcess*> LabNetwork::AddMachine(MachinePlacement placement) {
  // Machine n is named "m<n>", numbered with the Wine machines; machine 2 directly on the bridge
  // is at 192.0.2.12.
  const int index = static_cast<int>(machines_.size() + wineMachines_.size()) + 1;
  const std::string name = Format("m%d", index);
  Result<NetworkNamespace> ns = NetworkNamespace::Create(prefix_ + "-" + name);
  if (!ns) return Errorf("creating machine %s's namespace: %w", name, ns.error());
  // Stays an empty namespace unless the machine is behind a NAT.
  NetworkNamespace nat;
  std::string address = Format("192.0.2.%d", 10 + index), publicAddress = address;
  if (placement.behindNAT) {
    Result<NetworkNamespace> made = addNAT(index, *ns);
    if (!made) return made.error();
    nat = std::move(*made);
    address = Format("%s.%d", kPrivateNetwork, 10 + index);
    publicAddress = Format("192.0.2.%d", 100 + index);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"address", "add", address + "/24", "dev", "eth0"},
          std::vector<std::string>{"route", "add", "default", "via",
                                   Format("%s.1", kPrivateNetwork)}}) {
      if (Result<std::string> done = ns->IP(args); !done) return done.error();
    }
  } else {
    if (Result<void> linked = ConnectNamespaces(internet_, name, *ns, "eth0"); !linked)
      return linked.error();
    if (Result<std::string> bridged = internet_.IP({"link", "set", "dev", name, "master", "br0"});
        !bridged)
      return bridged.error();
    if (Result<std::string> added = ns->IP({"address", "add", address + "/24", "dev", "eth0"});
        !added)
      return added.error();
  }
  // Forwarding is turned on before the process starts, so the relay carries traffic from its first
  // moment.
  if (placement.relay) {
    // The relay passes mesh traffic from one member's tunnel to another's,
    // out of the interface it came in by: no redirects for that.
    if (Result<void> set = ns->Sysctl({"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                                       "net.ipv4.conf.all.send_redirects=0"});
        !set)
      return set.error();
  }
  auto machine = std::make_unique<LabMachineProcess>(
      name, placement, std::move(nat), std::move(*ns), address, publicAddress,
      (std::filesystem::path(options_.dir) / name).string());
  // The namespace machine is given the origin by address, not by name, together with the lab's CA
  // and the chosen data plane.
  if (Result<void> started = machine->Start(
          options_.labExecutable, Origin(),
          (std::filesystem::path(options_.dir) / "ca.pem").string(), options_.dataPlane);
      !started)
    return started.error();
  // The machine is added only after it has started. A failed start leaves `machines_` unchanged,
  // so the next machine reuses its number.
  machines_.push_back(std::move(machine));
  return machines_.back().get();
}

}  // namespace tvn::lab
