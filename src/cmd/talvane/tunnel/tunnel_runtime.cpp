#include "cmd/talvane/tunnel/tunnel_runtime.h"

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/secret.h"
#include "cmd/talvane/tunnel/tunnel_firewall.h"
#include "net/resolve.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/tunnel_config.h"

namespace tvn::program {
namespace {

using windows::ServiceState;

constexpr std::uint32_t kRunningAccepts = windows::kAcceptStop | windows::kAcceptShutdown;

std::string_view stepText(TunnelRuntimeExit step) {
  switch (step) {
    case TunnelRuntimeExit::kLoadConfiguration:
      return "loading the protected configuration";
    case TunnelRuntimeExit::kDriverConfiguration:
      return "preparing the driver configuration";
    case TunnelRuntimeExit::kCreateAdapter:
      return "creating the WireGuardNT adapter";
    case TunnelRuntimeExit::kSetConfiguration:
      return "setting the adapter configuration";
    case TunnelRuntimeExit::kAdapterLuid:
      return "reading the adapter LUID";
    case TunnelRuntimeExit::kFlushInterface:
      return "clearing the interface addresses and routes";
    case TunnelRuntimeExit::kAddAddresses:
      return "adding the interface addresses";
    case TunnelRuntimeExit::kAddRoutes:
      return "adding the interface routes";
    case TunnelRuntimeExit::kSetMTU:
      return "setting the interface MTU";
    case TunnelRuntimeExit::kAdapterUp:
      return "setting the adapter up";
    case TunnelRuntimeExit::kReportRunning:
      return "reporting the service as running";
    case TunnelRuntimeExit::kDnsRegistration:
      return "turning off the adapter's DNS registration";
  }
  return "starting the tunnel";
}

// The one line a failure leaves: the step and the Windows code only, since
// the error texts below may quote the configuration (a path, a host name, a
// line of the file).
std::string failureLine(std::string_view tunnel, std::string_view step, const Error& error) {
  if (const std::optional<std::uint32_t> code = error.Code())
    return Format("%s: %s failed with Windows error %d", tunnel, step, *code);
  return Format("%s: %s failed without a Windows error code", tunnel, step);
}

// The controls the host delivers, handed from its thread to the main's.
class controlState {
 public:
  void Deliver(windows::ServiceControl control) {
    {
      const std::lock_guard lock(mu_);
      if (control == windows::ServiceControl::kInterrogate) {
        ++interrogations_;
      } else {
        stopping_ = true;
      }
    }
    changed_.notify_all();
  }

  // Waits for the next control: true for stop or shutdown, false for an
  // interrogation.
  bool WaitForControl() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopping_ || interrogations_ > 0; });
    if (stopping_) return true;
    --interrogations_;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int interrogations_ = 0;
};

struct stepFailure {
  TunnelRuntimeExit step;
  Error error;
};

// What the tunnel needs once its configuration has been read: the driver's
// configuration (it holds the keys) and the interface's side.
struct tunnelPlan {
  SecretBytes driverConfiguration;
  std::vector<IPPrefix> addresses;
  std::vector<IPPrefix> routes;
  std::uint16_t mtu = 0;
  std::uint16_t listenPort = 0;
};

// An endpoint as the driver takes it: an IP address; a host name is resolved
// now, preferring IPv4, since the driver takes no names.
Result<windows::AdapterEndpoint> adapterEndpoint(const windows::Endpoint& endpoint) {
  Result<net::UDPAddr> resolved = net::ResolveUDPAddr(endpoint.host, endpoint.port);
  if (!resolved) return resolved.error();
  return windows::AdapterEndpoint::From(resolved->ip, resolved->port);
}

// The whole configuration for a new adapter: the interface's key and port,
// and every peer, replacing whatever the driver holds.
Result<windows::AdapterConfiguration> adapterConfiguration(const windows::TunnelConfig& config) {
  windows::AdapterConfiguration adapter;
  adapter.iface.flags = windows::kInterfaceReplacePeers;
  if (!config.iface.privateKey.IsZero()) {
    adapter.iface.flags |= windows::kInterfaceHasPrivateKey;
    adapter.iface.privateKey.MutableBytes() = config.iface.privateKey.Bytes();
  }
  if (config.iface.listenPort != 0) {
    adapter.iface.flags |= windows::kInterfaceHasListenPort;
    adapter.iface.listenPort = config.iface.listenPort;
  }
  adapter.peers.reserve(config.peers.size());
  for (const windows::TunnelPeer& peer : config.peers) {
    windows::AdapterPeer& out = adapter.peers.emplace_back();
    out.flags = windows::kPeerHasPublicKey | windows::kPeerReplaceAllowedIPs |
                windows::kPeerHasPersistentKeepalive;
    out.publicKey = peer.publicKey;
    out.persistentKeepalive = peer.persistentKeepalive;
    if (!peer.presharedKey.IsZero()) {
      out.flags |= windows::kPeerHasPresharedKey;
      out.presharedKey.MutableBytes() = peer.presharedKey.Bytes();
    }
    if (!peer.endpoint.IsEmpty()) {
      Result<windows::AdapterEndpoint> endpoint = adapterEndpoint(peer.endpoint);
      if (!endpoint) return Errorf("resolving a peer endpoint: %w", endpoint.error());
      out.flags |= windows::kPeerHasEndpoint;
      out.endpoint = *endpoint;
    }
    out.allowedIPs.reserve(peer.allowedIPs.size());
    for (const IPPrefix& allowed : peer.allowedIPs)
      out.allowedIPs.push_back(windows::AdapterAllowedIP::From(allowed));
  }
  return adapter;
}

// Every peer's allowed IPs, as routes through the interface. The IP
// configuration clears host bits and skips a route it already has.
std::vector<IPPrefix> tunnelRoutes(const windows::TunnelConfig& config) {
  std::vector<IPPrefix> routes;
  for (const windows::TunnelPeer& peer : config.peers)
    routes.insert(routes.end(), peer.allowedIPs.begin(), peer.allowedIPs.end());
  return routes;
}

// Reads the configuration and keeps only what the tunnel needs of it; the
// configuration itself, keys included, is gone (and zeroed) on return.
std::expected<tunnelPlan, stepFailure> planTunnel(windows::ConfigStore& configs,
                                                  std::string_view configPath) {
  Result<windows::TunnelConfig> config = configs.LoadPath(configPath);
  if (!config)
    return std::unexpected(stepFailure{TunnelRuntimeExit::kLoadConfiguration, config.error()});
  Result<windows::AdapterConfiguration> adapter = adapterConfiguration(*config);
  if (!adapter)
    return std::unexpected(stepFailure{TunnelRuntimeExit::kDriverConfiguration, adapter.error()});
  Result<std::vector<std::uint8_t>> bytes = windows::EncodeAdapterConfiguration(*adapter);
  if (!bytes)
    return std::unexpected(stepFailure{TunnelRuntimeExit::kDriverConfiguration, bytes.error()});
  return tunnelPlan{
      .driverConfiguration = SecretBytes(std::move(*bytes)),
      .addresses = config->iface.addresses,
      .routes = tunnelRoutes(*config),
      .mtu = config->iface.mtu,
      .listenPort = config->iface.listenPort,
  };
}

// A pending state reported again moves its checkpoint on, telling the
// manager that the start is progressing.
void reportProgress(windows::ServiceStatusReporter& reporter) {
  // A failed report leaves the manager with the previous checkpoint and wait
  // hint; the start goes on and its own outcome is reported.
  reporter.Report(ServiceState::kStartPending, 0).IgnoreError();
}

// Admits inbound handshakes on the tunnel's listen port while it runs; true
// when a rule was made. A configuration without a port leaves the choice to
// the driver, whose port no rule can name in advance.
bool admitHandshakes(const TunnelRuntimeDeps& deps, std::string_view tunnel, std::string_view name,
                     std::uint16_t listenPort) {
  if (listenPort == 0) {
    deps.logger.Log(Format("%s: no listen port configured; no inbound firewall rule", tunnel));
    return false;
  }
  if (Result<void> added = deps.firewall.AddInboundUdpRule(tunnelFirewallRule(name, listenPort));
      !added) {
    deps.logger.Log(failureLine(tunnel, "adding the inbound firewall rule", added.error()));
    return false;
  }
  deps.logger.Log(Format("%s: inbound firewall rule of the listen port added", tunnel));
  return true;
}

void closeHandshakes(const TunnelRuntimeDeps& deps, std::string_view tunnel,
                     std::string_view name) {
  if (Result<void> removed = deps.firewall.RemoveRule(tunnelFirewallRuleName(name)); !removed) {
    deps.logger.Log(failureLine(tunnel, "removing the inbound firewall rule", removed.error()));
    return;
  }
  deps.logger.Log(Format("%s: inbound firewall rule removed", tunnel));
}

std::uint32_t runTunnel(const TunnelRuntimeDeps& deps, const std::string& configPath,
                        controlState& control, windows::ServiceStatusReporter& reporter) {
  Result<std::string> name = windows::TunnelNameOfPath(configPath);
  const std::string tunnel = name ? Format("tunnel %s", *name) : std::string("tunnel service");
  const auto failed = [&](TunnelRuntimeExit step, const Error& error) {
    deps.logger.Log(failureLine(tunnel, stepText(step), error));
    return static_cast<std::uint32_t>(step);
  };
  if (!name) return failed(TunnelRuntimeExit::kLoadConfiguration, name.error());
  deps.logger.Log(Format("%s: starting", tunnel));

  std::expected<tunnelPlan, stepFailure> plan = planTunnel(deps.configs, configPath);
  if (!plan) return failed(plan.error().step, plan.error().error);
  reportProgress(reporter);

  // The adapter's GUID is fixed, so its registration is off before the
  // adapter exists, and no address of it is ever registered.
  if (Result<void> off = deps.dns.DisableRegistration(fixedTunnelGuid(*name)); !off)
    return failed(TunnelRuntimeExit::kDnsRegistration, off.error());
  deps.logger.Log(Format("%s: DNS registration of the adapter turned off", tunnel));

  // Closing this handle removes the adapter, on every way out below.
  Result<std::unique_ptr<windows::WireGuardAdapter>> created =
      deps.driver.CreateAdapter(*name, kTunnelAdapterType, fixedTunnelGuid(*name));
  if (!created) return failed(TunnelRuntimeExit::kCreateAdapter, created.error());
  const std::unique_ptr<windows::WireGuardAdapter> adapter = std::move(*created);
  deps.logger.Log(Format("%s: WireGuardNT adapter created", tunnel));

  Result<void> configured = adapter->SetConfiguration(plan->driverConfiguration.Data());
  // The driver has its own copy now (or none): the keys go.
  plan->driverConfiguration = SecretBytes();
  if (!configured) return failed(TunnelRuntimeExit::kSetConfiguration, configured.error());
  reportProgress(reporter);

  Result<windows::NetLuid> luid = adapter->Luid();
  if (!luid) return failed(TunnelRuntimeExit::kAdapterLuid, luid.error());
  if (Result<void> flushed = deps.ip.Flush(*luid); !flushed)
    return failed(TunnelRuntimeExit::kFlushInterface, flushed.error());
  if (Result<void> added = deps.ip.AddAddresses(*luid, plan->addresses); !added)
    return failed(TunnelRuntimeExit::kAddAddresses, added.error());
  if (Result<void> routed = deps.ip.AddRoutes(*luid, plan->routes); !routed)
    return failed(TunnelRuntimeExit::kAddRoutes, routed.error());
  if (plan->mtu != 0) {
    if (Result<void> sized = deps.ip.SetMTU(*luid, plan->mtu); !sized)
      return failed(TunnelRuntimeExit::kSetMTU, sized.error());
  }
  reportProgress(reporter);

  if (Result<void> up = adapter->SetState(windows::AdapterState::kUp); !up)
    return failed(TunnelRuntimeExit::kAdapterUp, up.error());
  const bool admitted = admitHandshakes(deps, tunnel, *name, plan->listenPort);
  if (Result<void> running = reporter.Report(ServiceState::kRunning, kRunningAccepts); !running) {
    if (admitted) closeHandshakes(deps, tunnel, *name);
    return failed(TunnelRuntimeExit::kReportRunning, running.error());
  }
  deps.logger.Log(Format("%s: running", tunnel));

  while (!control.WaitForControl()) {
    // An interrogation asks for the status again. A failed report changes
    // nothing the manager knows; the tunnel keeps running.
    reporter.Report(ServiceState::kRunning, kRunningAccepts).IgnoreError();
  }

  // The host has already told the manager that the service is stopping;
  // this moves the checkpoint on. A failure changes nothing of the stop.
  reporter.Report(ServiceState::kStopPending, 0).IgnoreError();
  deps.logger.Log(Format("%s: stopping", tunnel));
  if (admitted) closeHandshakes(deps, tunnel, *name);
  if (Result<void> down = adapter->SetState(windows::AdapterState::kDown); !down) {
    // Closing the handle below removes the adapter all the same.
    deps.logger.Log(failureLine(tunnel, "setting the adapter down", down.error()));
  }
  deps.logger.Log(Format("%s: stopped; the adapter is removed", tunnel));
  return 0;
}

}  // namespace

windows::ServiceMain tunnelRuntimeMain(TunnelRuntimeDeps deps, std::string configPath) {
  auto control = std::make_shared<controlState>();
  windows::ServiceMain main;
  main.onControl = [control](windows::ServiceControl delivered) { control->Deliver(delivered); };
  main.run = [deps, configPath = std::move(configPath), control](
                 const std::vector<std::string>& /*arguments*/,
                 windows::ServiceStatusReporter& reporter) {
    return runTunnel(deps, configPath, *control, reporter);
  };
  return main;
}

}  // namespace tvn::program
