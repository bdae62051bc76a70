// The lab's simulated internet: an "internet" namespace holding a bridge on
// 192.0.2.0/24 (a documentation range) with the talvane server at
// 192.0.2.1, and one namespace per machine, linked to the bridge. Every
// namespace, process and file the lab makes is removed when the network is
// destroyed; nothing reaches beyond the namespaces it created.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/talvane-lab/command.h"
#include "cmd/talvane-lab/netns.h"

namespace tvn::lab {

inline constexpr std::string_view kServerAddress = "192.0.2.1";
inline constexpr int kServerPort = 8443;

// A machine's process, reached through its control socket.
class LabMachineProcess {
 public:
  LabMachineProcess(std::string name, NetworkNamespace ns, std::string address, std::string dir)
      : name_(std::move(name)),
        ns_(std::move(ns)),
        address_(std::move(address)),
        dir_(std::move(dir)) {}

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }
  const NetworkNamespace& Namespace() const { return ns_; }
  // Sends a control request ("call\n..." and so on) and returns the answer.
  Result<std::string> Control(std::string_view request) const;
  bool Running() { return process_.Running(); }

  // Starts (or starts again) the machine's process.
  Result<void> Start(const std::string& labExecutable, const std::string& origin,
                     const std::string& caFile, const std::string& dataPlane);
  void Stop() { process_.Stop(); }

 private:
  std::string name_;
  // Declared before the process, so that the process ends first.
  NetworkNamespace ns_;
  std::string address_;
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
  };

  static Result<std::unique_ptr<LabNetwork>> Create(Options options);
  LabNetwork(const LabNetwork&) = delete;
  LabNetwork& operator=(const LabNetwork&) = delete;
  ~LabNetwork();

  std::string Origin() const;
  // Adds a machine at 192.0.2.<10 + index> and starts it.
  Result<LabMachineProcess*> AddMachine();
  std::vector<std::unique_ptr<LabMachineProcess>>& Machines() { return machines_; }
  // Stops the server and starts it again, empty.
  Result<void> RestartServer();
  const NetworkNamespace& Internet() const { return internet_; }

 private:
  explicit LabNetwork(Options options) : options_(std::move(options)) {}
  Result<void> startServer();
  Result<void> makeCertificates();

  const Options options_;
  std::string prefix_;
  NetworkNamespace internet_;
  ChildProcess server_;
  std::vector<std::unique_ptr<LabMachineProcess>> machines_;
};

}  // namespace tvn::lab
