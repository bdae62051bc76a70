// The lab's simulated internet: an "internet" namespace holding a bridge on
// 192.0.2.0/24 (a documentation range) with the talvane server at
// 192.0.2.1 (and, when asked for, a STUN server at 192.0.2.2), and one
// namespace per machine, linked to the bridge directly or through a NAT
// namespace of its own. Every namespace, process and file the lab makes is
// removed when the network is destroyed; nothing reaches beyond the
// namespaces it created.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/talvane-lab/command.h"
#include "cmd/talvane-lab/netns.h"
#include "cmd/talvane-lab/wine_machine.h"

namespace tvn::lab {

inline constexpr std::string_view kServerAddress = "192.0.2.1";
inline constexpr int kServerPort = 8443;
// The lab's STUN server, which the talvane server then offers as
// "stun:192.0.2.2:3478".
inline constexpr std::string_view kSTUNAddress = "192.0.2.2";
inline constexpr int kSTUNPort = 3478;
// Behind each NAT: the NAT at .1, its machine at .10 + the machine's
// number. Every NAT's private side is the same network, as home routers'
// are; the NATs' public addresses are 192.0.2.100 + the machine's number.
inline constexpr std::string_view kPrivateNetwork = "198.51.100";

// Where a machine sits and what it is.
struct MachinePlacement {
  // Behind a NAT of its own (masquerade, and nothing unsolicited gets in):
  // it has no endpoint of its own and must discover the NAT's.
  bool behindNAT = false;
  // Its mesh STUN responder answers relay probes, and its namespace
  // forwards IPv4 and IPv6, so that it can lead and carry the mesh.
  bool relay = false;
  // Flags its process is started with besides the lab's own (a chosen
  // identity: `-private-key`, `-private-key-mesh`, `-endpoint`).
  std::vector<std::string> machineFlags = {};
};

// Makes the lab's CA ("ca.pem") and the server's certificate and key
// ("server.pem", "server.key", for 192.0.2.1, kServerHostName and 127.0.0.1) in `directory`.
Result<void> MakeLabCertificates(const std::string& directory);

// A machine's process, reached through its control socket.
class LabMachineProcess {
 public:
  // `nat` is the NAT's namespace of a machine behind one (empty otherwise);
  // `publicAddress` is where the internet sees the machine: its own
  // address, or its NAT's.
  LabMachineProcess(std::string name, MachinePlacement placement, NetworkNamespace nat,
                    NetworkNamespace ns, std::string address, std::string publicAddress,
                    std::string dir)
      : name_(std::move(name)),
        placement_(placement),
        nat_(std::move(nat)),
        ns_(std::move(ns)),
        address_(std::move(address)),
        publicAddress_(std::move(publicAddress)),
        dir_(std::move(dir)) {}

  const std::string& Name() const { return name_; }
  // The machine's own address (a private one behind a NAT).
  const std::string& Address() const { return address_; }
  const std::string& PublicAddress() const { return publicAddress_; }
  const MachinePlacement& Placement() const { return placement_; }
  const NetworkNamespace& Namespace() const { return ns_; }
  // Sends a control request ("call\n..." and so on) and returns the answer.
  Result<std::string> Control(std::string_view request) const;
  bool Running() { return process_.Running(); }

  // Starts (or starts again) the machine's process.
  Result<void> Start(const std::string& labExecutable, const std::string& origin,
                     const std::string& caFile, const std::string& dataPlane);
  void Stop() { process_.Stop(); }
  // Ends the machine as a power cut would: its process by SIGKILL (`kill -9`),
  // and with it what it ran in its namespace (its tunnels' wireguard-go
  // processes, which the kernel would otherwise keep as orphans holding
  // their interfaces' names).
  Result<void> Kill();

 private:
  std::string name_;
  MachinePlacement placement_;
  // Declared before the process, so that the process ends first, and the
  // NAT before the machine's namespace, so that it goes last.
  NetworkNamespace nat_;
  NetworkNamespace ns_;
  std::string address_;
  std::string publicAddress_;
  std::string dir_;
  ChildProcess process_;
};

class LabNetwork {
 public:
  struct Options {
    // Where the lab keeps its files (removed at the end).
    std::string dir;
    // This program, which runs the machines.
    std::string labExecutable;
    std::string serverExecutable;
    std::string dataPlane = "real";
    std::vector<std::string> stunURIs;
    int peerExpirySeconds = 900;
    // Runs the lab's STUN server at 192.0.2.2:3478 and adds it to the
    // STUN URIs the talvane server offers.
    bool stunServer = false;
    // Starts the talvane server with -allow-ipv4-collision.
    bool allowIPv4Collision = false;
  };

  static Result<std::unique_ptr<LabNetwork>> Create(Options options);
  LabNetwork(const LabNetwork&) = delete;
  LabNetwork& operator=(const LabNetwork&) = delete;
  ~LabNetwork();

  std::string Origin() const;
  // Adds machine number n (counted from 1) and starts it: at 192.0.2.<10 +
  // n> on the bridge, or behind a NAT at 198.51.100.<10 + n> whose public
  // address is 192.0.2.<100 + n>.
  Result<LabMachineProcess*> AddMachine(MachinePlacement placement = {});
  std::vector<std::unique_ptr<LabMachineProcess>>& Machines() { return machines_; }
  // Adds a Wine machine (w<n>, numbered with the others) on the bridge at
  // 192.0.2.<10 + n>, with talvane.exe installed and its service running.
  Result<WineMachine*> AddWineMachine(const WinePrograms& programs);
  std::vector<std::unique_ptr<WineMachine>>& WineMachines() { return wineMachines_; }
  // The server's origin by its name (kServerHostName), as Wine machines
  // reach it.
  std::string OriginByName() const;
  // Stops the server and starts it again, empty.
  Result<void> RestartServer();
  const NetworkNamespace& Internet() const { return internet_; }

 private:
  explicit LabNetwork(Options options) : options_(std::move(options)) {}
  Result<void> startServer();
  Result<void> startSTUNServer();
  Result<void> makeCertificates();
  // Makes the NAT namespace of machine `index`, linked to the bridge, and
  // links `machine` (the machine's namespace) behind it.
  Result<NetworkNamespace> addNAT(int index, const NetworkNamespace& machine);

  const Options options_;
  std::string prefix_;
  NetworkNamespace internet_;
  ChildProcess server_;
  ChildProcess stun_;
  std::vector<std::unique_ptr<LabMachineProcess>> machines_;
  std::vector<std::unique_ptr<WineMachine>> wineMachines_;
};

}  // namespace tvn::lab
