// One machine of the mesh lab: a simulated Windows machine (files under its
// own directory, data protection, service manager, pipe, identity) on which
// the real client runs above the seam. Its service manager runs the
// controller service "Talvane" and the mesh tunnel services as Windows would
// run talvane.exe; the tunnels run on the driver and IP configuration the
// machine is given: the in-memory driver, or userspace WireGuards in the
// machine's network namespace.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/output.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "core/rendezvous/election.h"
#include "net/http_transport.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/config_store.h"
#include "platform/windows/ip_configuration.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_dns_registration.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windows/sim/sim_firewall.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_network_interfaces.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/wireguard_adapter.h"

namespace tvn::lab {

struct LabMachineOptions {
  // The host directory that holds the machine's drives; it must exist and
  // belong to this machine alone.
  std::string root;
  // The talvane server the controller uses when a join names none.
  std::string defaultOrigin;
  // Makes the HTTP clients the controller talks to the server with.
  std::function<std::shared_ptr<net::HTTPClient>(std::chrono::nanoseconds timeout)> newHTTPClient;
  // Where the machine's mesh STUN responder listens.
  std::string stunAddress = ":3478";
  // Whether the responder tags its answers as a relay's. The controller
  // opens it without, so that no ordinary member passes a relay probe; the
  // lab makes one machine its mesh's relay this way.
  bool relayCapable = false;
  // The machine's data protection key: the same key is the same machine, so
  // a machine that starts again reads the state it protected before. Empty:
  // a fresh machine.
  std::optional<std::array<std::uint8_t, windows::kSimMachineKeySize>> machineKey = std::nullopt;
  // How often tunnel services are polled while they start and stop.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(20);
  // The relay probe of the elections; null means the real STUN probe.
  rendezvous::ProbeFunc probe = nullptr;
  // A chosen identity: the machine holds this private key for the mesh of
  // `meshToken` before anything joins, as if it had joined before, so that
  // a join of that mesh keeps it (the lab gives two machines keys whose
  // derived IPv4 addresses collide). The enrollment is made with the
  // settings the lab's join gives: `endpoint` (empty for none), port 51820
  // and, with an endpoint, the keepalive of 25 s a join then stores.
  struct ChosenIdentity {
    std::string meshToken;
    std::string privateKey;  // base64
    std::string origin;
    std::string endpoint;
  };
  std::optional<ChosenIdentity> identity = std::nullopt;
};

class LabMachine {
 public:
  // Where the machine's talvane.exe lies.
  static constexpr std::string_view kExecutablePath =
      R"(C:\Program Files\Quenlor\Talvane\talvane.exe)";

  // Builds the machine over `driver` and `ip` (which must outlive it),
  // creates the controller service as install does and starts it; returns
  // once the service runs and answers on its pipe.
  static Result<std::unique_ptr<LabMachine>> Start(LabMachineOptions options,
                                                   windows::WireGuardDriver& driver,
                                                   windows::IPConfiguration& ip);
  LabMachine(const LabMachine&) = delete;
  LabMachine& operator=(const LabMachine&) = delete;
  // Stops every service and waits for their mains.
  ~LabMachine();

  // A request to the controller over the machine's pipe, as an elevated
  // administrator's command would send it.
  std::pair<program::windowsPipeResponse, Result<void>> Call(
      const program::windowsPipeRequest& request);

  // What the machine's tunnels run, as the driver reports it, one line per
  // tunnel and per peer:
  //   tunnel <name> listen_port <port> public_key <base64>
  //   peer <base64> endpoint <host:port or -> allowed <prefix,...> psk <yes|no>
  //     handshake <unix seconds, 0 for none> rx <bytes> tx <bytes>
  // (each peer on one line). Tunnels whose adapter is not there are left out.
  std::string TunnelReport();

  // The names of the services whose mains run, one per line.
  std::string ServicesReport() const;
  // Whether the machine's service manager has the service `name`.
  bool ServiceExists(const std::string& name) const { return scmState_->Find(name).has_value(); }

  // Faults made behind the controller's back, to be repaired by its next
  // sync: "stop-tunnel" stops every tunnel service through the service
  // manager (its adapter goes with it); "delete-service" stops and deletes
  // them; "delete-config" deletes every stored tunnel configuration.
  // Returns the services or tunnels it hit.
  Result<std::string> InjectFault(std::string_view fault);

  // The machine's log: the controller's and the tunnel runtimes' lines.
  std::string LogText() const { return logOutput_.Text(); }

  // What the controller's session of the mesh `profileID` holds, on one
  // line:
  //   relay <public key of the applied relay, or -> stun <preferred STUN URI
  //     or -> endpoint <advertised endpoint or ->
  // or "no session" when the mesh has none (or the controller is not
  // running).
  std::string SessionReport(const std::string& profileID);

  windows::ConfigStore& Configs() { return configs_; }
  windows::WireGuardDriver& Driver() { return driver_; }

 private:
  LabMachine(LabMachineOptions options, windows::WireGuardDriver& driver,
             windows::IPConfiguration& ip);
  std::optional<windows::ServiceMain> programOf(const std::string& commandLine);
  Result<void> enrollChosenIdentity();
  void stopAll();

  const LabMachineOptions options_;
  windows::WireGuardDriver& driver_;
  windows::IPConfiguration& ip_;
  windows::SimDnsRegistration dns_;
  windows::SimFirewall firewall_;
  StringOutput logOutput_;
  std::shared_ptr<Logger> logger_;
  windows::SimFiles files_;
  std::unique_ptr<windows::SimDataProtection> protection_;
  windows::ConfigStore configs_;
  std::shared_ptr<windows::SimNamedPipes> pipes_;
  std::shared_ptr<windows::SimProcessIdentity> identity_;
  std::shared_ptr<windows::SimNetworkInterfaces> interfaces_;
  // The controller of the running service, for the session report.
  std::mutex controllerMu_;
  std::weak_ptr<program::windowsController> controller_;  // guarded by controllerMu_
  // Last, so that it is set up after everything a main uses.
  std::shared_ptr<windows::SimServiceManagerState> scmState_;
  windows::SimServiceManagerConnector scm_;
};

// The lines of a tunnel report (see LabMachine::TunnelReport) for the
// adapter `name` configured as `decoded`.
std::string AdapterReport(std::string_view name, const windows::AdapterConfiguration& decoded);

// The "peer " lines of a tunnel report, one per peer of every tunnel.
std::vector<std::string> PeerLines(std::string_view report);

}  // namespace tvn::lab
