// A simulated Windows machine on which mesh tunnel services run, for tests
// and benchmarks (it is compiled into them only). Its service manager starts
// this program's tunnel services as the real one would: it reads a service's
// command line and, when the command line names the machine's executable and
// the word windows-tunnel-service, runs the tunnel runtime on the path that
// follows, against the machine's configuration store, driver and IP
// configuration. Any other command line names a program that never reaches
// the dispatcher, so starting it fails with 1053.
//
// The pieces are public: tests save configurations through `configs`, manage
// services through `scm` (or connectors of their own), read adapters through
// `driverState` and interfaces through `ipState`, make any of them fail, and
// read the runtime's log lines, the interfaces' DNS registration and the
// firewall's rules.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/output.h"
#include "cmd/talvane/testing/test_support.h"
#include "cmd/talvane/tunnel/tunnel_runtime.h"
#include "cmd/talvane/tunnel/tunnel_service_command.h"
#include "platform/windows/command_line.h"
#include "platform/windows/config_store.h"
#include "platform/windows/sim/sim_data_protection.h"
#include "platform/windows/sim/sim_dns_registration.h"
#include "platform/windows/sim/sim_files.h"
#include "platform/windows/sim/sim_firewall.h"
#include "platform/windows/sim/sim_ip_configuration.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim/sim_wireguard.h"
#include "platform/windows/sim_config_store_test.h"

namespace tvn::program {

class SimTunnelMachine {
 public:
  // Where the machine's talvane.exe lies: a path with a blank, so that every
  // command line composed for it is quoted.
  static constexpr std::string_view kExecutablePath = R"(C:\Program Files\Talvane\talvane.exe)";

  SimTunnelMachine() {
    scmState->SetProgramResolver(
        [this](const std::string& /*serviceName*/, const windows::ServiceConfig& config) {
          return programOf(config.binaryPathName);
        });
  }
  SimTunnelMachine(const SimTunnelMachine&) = delete;
  SimTunnelMachine& operator=(const SimTunnelMachine&) = delete;
  // Stops every service still running and waits for each main to return, so
  // that no main outlives the pieces it uses (a test may still hold the
  // manager's state).
  ~SimTunnelMachine() { StopAllServices(); }

  // The command line of the tunnel service of the configuration at
  // `configPath`, as the service must be created with.
  static std::string TunnelServiceCommandLine(std::string_view configPath) {
    const std::vector<std::string> words{"windows-tunnel-service", std::string(configPath)};
    return windows::ComposeCommandLine(kExecutablePath, words);
  }

  // What the runtime runs against on this machine.
  TunnelRuntimeDeps RuntimeDeps() {
    return TunnelRuntimeDeps{.configs = configs,
                             .driver = driver,
                             .ip = ip,
                             .dns = dns,
                             .firewall = firewall,
                             .logger = logger};
  }

  // Saves the configuration (replacing one of the same name) and gives its
  // path.
  Result<std::string> SaveConfig(const windows::TunnelConfig& config) {
    if (Result<void> saved = configs.Save(config, /*overwrite=*/true); !saved) return saved.error();
    return configs.Path(config.name);
  }

  // Another connection point to the machine's service manager.
  std::unique_ptr<windows::ServiceManagerConnector> NewConnector() const {
    return std::make_unique<windows::SimServiceManagerConnector>(scmState);
  }

  // Everything the runtime has logged.
  std::string LogText() const { return logOutput.Text(); }

  void StopAllServices() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!scmState->RunningMains().empty() && std::chrono::steady_clock::now() < deadline) {
      if (Result<std::unique_ptr<windows::ServiceManager>> manager = scm.Connect()) {
        for (const std::string& name : scmState->RunningMains()) {
          Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(name);
          // One that is still starting refuses the stop; the next round
          // asks again.
          if (service) (*service)->Stop().IgnoreError();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    scmState->JoinAll();
  }

  // The machine's drives: a host directory of its own, removed at the end.
  windows::testing_config::HostDir root;
  windows::SimFiles files{root.path(), std::string(kExecutablePath)};
  windows::SimDataProtection protection;
  windows::ConfigStore configs{files, protection};
  std::shared_ptr<windows::SimDriverState> driverState =
      std::make_shared<windows::SimDriverState>();
  // The runtime's driver; other users of the machine make their own over
  // `driverState`.
  windows::SimWireGuardDriver driver{driverState};
  std::shared_ptr<windows::SimIPState> ipState = std::make_shared<windows::SimIPState>(driverState);
  windows::SimIPConfiguration ip{ipState};
  windows::SimDnsRegistration dns;
  windows::SimFirewall firewall;
  StringOutput logOutput;
  Logger logger{logOutput, LogTime::kUtc};
  // Last, so that it is set up after everything a main uses.
  std::shared_ptr<windows::SimServiceManagerState> scmState =
      std::make_shared<windows::SimServiceManagerState>();
  windows::SimServiceManagerConnector scm{scmState};

 private:
  std::optional<windows::ServiceMain> programOf(const std::string& commandLine) {
    return tunnelServiceMainFor(kExecutablePath, commandLine, RuntimeDeps());
  }
};

}  // namespace tvn::program
