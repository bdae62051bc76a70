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
// What the Windows calls go to: WinHTTP, DPAPI, CryptoAPI, the service
// manager, the named pipe, the registry and files are Wine's own.
// wireguard.dll (beside talvane.exe) and iphlpapi.dll (in the prefix's
// System32, preferred to Wine's by a DLL override) are the lab's forms,
// which forward every call to `talvane-lab adapter-host` in the machine's
// namespace: the adapter is a real wireguard-go interface, configured with
// `ip`, and packets flow. Without the lab's forms built, the test stand-ins
// take their place and keep adapters as records in the prefix: the control
// plane runs, no packet flows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/talvane-lab/command.h"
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
  // The lab's forms of the two DLLs, over the real data plane; empty when
  // the tree has not built them (the stand-ins serve then).
  std::string labWireGuardDll;
  std::string labIphlpapiDll;
  // The native talvane-lab, whose adapter-host serves the lab's forms.
  std::string labExecutable;

  bool RealDataPlane() const { return !labWireGuardDll.empty() && !labIphlpapiDll.empty(); }

  // The programs of the Windows build tree `buildDir`, or why it cannot
  // serve.
  // `wantReal` takes the lab's forms of the DLLs, which must be built.
  static Result<WinePrograms> InBuildTree(const std::string& buildDir,
                                          const std::string& labExecutable, bool wantReal);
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

  // Whether the machine's adapters are real interfaces (packets flow).
  bool RealDataPlane() const { return real_; }

  // The machine's tunnels as LabMachine::TunnelReport gives them: what
  // wireguard-go reports over its control socket, or the stand-in's
  // adapter records in the prefix.
  std::string TunnelReport() const;

  // The addresses of the machine's adapters ("10.x.y.z/32",
  // "fd..../128"): the interfaces' in the namespace, or what the
  // iphlpapi.dll stand-in holds.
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
  bool real_ = false;
  // The adapter host serving the lab's DLLs; declared last, so that it ends
  // first (Wine's processes are ended before, by the destructor).
  ChildProcess host_;
};

}  // namespace tvn::lab
