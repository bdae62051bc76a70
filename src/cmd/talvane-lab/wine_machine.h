// A Windows machine of the mesh lab: the built talvane.exe in a Wine prefix
// of its own, inside the machine's network namespace. It is installed the
// way a user installs it (install from a download folder, then the service
// manager's `net start Talvane`) and driven only through its commands
// (join, mesh-token, network-key, mesh-sync-once, uninstall), each run with
// wine in the namespace. The lab's CA is trusted in the prefix's
// LocalMachine Root store, and the server is reached by a host name that
// the namespace's hosts file gives (Wine matches certificates against DNS
// names only).
//
// What the Windows calls go to: WinHTTP, DPAPI, the service manager, the
// named pipe, the registry and files are Wine's own; wireguard.dll and
// iphlpapi.dll are the stand-ins placed beside talvane.exe, which keep
// adapters as records in the prefix (the data plane is not real then: no
// packet flows).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/talvane-lab/netns.h"

namespace tvn::lab {

// The host name the lab's server has for Wine machines.
inline constexpr std::string_view kServerHostName = "talvane.lab.test";

// The Windows build's programs a Wine machine needs.
struct WinePrograms {
  std::string talvaneExe;
  std::string wireGuardDll;
  std::string iphlpapiDll;
  std::string trustHelper;  // talvane-lab-trust.exe

  // The programs of the Windows build tree `buildDir`, or why it cannot
  // serve.
  static Result<WinePrograms> InBuildTree(const std::string& buildDir);
};

// Whether this host can run Wine machines: wine and wineboot on PATH.
Result<void> WineUsable();

class WineMachine {
 public:
  // Makes the machine's prefix under `dir`, trusts `caFile` there, installs
  // talvane.exe and starts its controller service; `ns` is the machine's
  // namespace, where `serverAddress` is known as kServerHostName.
  static Result<std::unique_ptr<WineMachine>> Start(std::string name, NetworkNamespace ns,
                                                    std::string address, std::string dir,
                                                    const std::string& serverAddress,
                                                    const std::string& caFile,
                                                    const WinePrograms& programs);
  WineMachine(const WineMachine&) = delete;
  WineMachine& operator=(const WineMachine&) = delete;
  // Ends the prefix's server and every process in the namespace, and
  // removes the namespace's hosts file.
  ~WineMachine();

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }
  const NetworkNamespace& Namespace() const { return ns_; }

  // Runs the installed talvane.exe with `args`, `input` as its standard
  // input; its standard output, or an error with what it wrote to standard
  // error.
  Result<std::string> Talvane(const std::vector<std::string>& args,
                              const std::optional<std::string_view>& input = std::nullopt) const;

  // The machine's tunnels as LabMachine::TunnelReport gives them, read from
  // the wireguard.dll stand-in's adapter records in the prefix.
  std::string TunnelReport() const;

  // The addresses the iphlpapi.dll stand-in holds for the machine's
  // adapters ("10.x.y.z/32", "fd..../128"), in the order set.
  std::vector<std::string> AdapterAddresses() const;

 private:
  WineMachine(std::string name, NetworkNamespace ns, std::string address, std::string dir)
      : name_(std::move(name)),
        ns_(std::move(ns)),
        address_(std::move(address)),
        dir_(std::move(dir)) {}
  // Runs `argv` (a Wine program and its words) in the namespace with the
  // machine's prefix.
  Result<std::string> wine(const std::vector<std::string>& argv,
                           const std::optional<std::string_view>& input = std::nullopt) const;
  Result<void> install(const std::string& serverAddress, const std::string& caFile,
                       const WinePrograms& programs);
  std::string prefix() const;
  std::string hostsDir() const;

  std::string name_;
  NetworkNamespace ns_;
  std::string address_;
  std::string dir_;
};

}  // namespace tvn::lab
