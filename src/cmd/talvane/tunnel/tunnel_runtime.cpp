#include "cmd/talvane/tunnel/tunnel_runtime.h"

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/secret.h"
#include "cmd/talvane/tunnel/tunnel_firewall.h"
#include "net/resolve.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/tunnel_config.h"
#include "platform/windows/windows_error.h"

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

// A peer whose endpoint host name did not resolve: its public key and the
// host, for the log line that says it runs without an endpoint.
struct unresolvedEndpoint {
  windows::KeyBytes publicKey;
  std::string host;
};

// What the tunnel needs once its configuration has been read: the driver's
// configuration (it holds the keys) and the interface's side.
struct tunnelPlan {
  SecretBytes driverConfiguration;
  std::vector<unresolvedEndpoint> unresolved;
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
// and every peer, replacing whatever the driver holds. A peer whose endpoint
// host name does not resolve is given no endpoint and added to `unresolved`:
// one name that does not resolve (anyone in the mesh can register one) must
// not keep the whole tunnel down. The driver learns that peer's endpoint when
// the peer initiates, and the name is looked up again at the next start.
Result<windows::AdapterConfiguration> adapterConfiguration(
    const windows::TunnelConfig& config, std::vector<unresolvedEndpoint>& unresolved) {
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
      if (Result<windows::AdapterEndpoint> endpoint = adapterEndpoint(peer.endpoint); endpoint) {
        out.flags |= windows::kPeerHasEndpoint;
        out.endpoint = *endpoint;
      } else {
        unresolved.push_back({peer.publicKey, peer.endpoint.host});
      }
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
  std::vector<unresolvedEndpoint> unresolved;
  Result<windows::AdapterConfiguration> adapter = adapterConfiguration(*config, unresolved);
  if (!adapter)
    return std::unexpected(stepFailure{TunnelRuntimeExit::kDriverConfiguration, adapter.error()});
  Result<std::vector<std::uint8_t>> bytes = windows::EncodeAdapterConfiguration(*adapter);
  if (!bytes)
    return std::unexpected(stepFailure{TunnelRuntimeExit::kDriverConfiguration, bytes.error()});
  return tunnelPlan{
      .driverConfiguration = SecretBytes(std::move(*bytes)),
      .unresolved = std::move(unresolved),
      .addresses = config->iface.addresses,
      .routes = tunnelRoutes(*config),
      .mtu = config->iface.mtu,
      .listenPort = config->iface.listenPort,
  };
}

// The line that says a peer runs without its endpoint: the peer by the first
// characters of its public key (enough to find it, not the key itself), and
// the host name that did not resolve.
std::string unresolvedLine(std::string_view tunnel, const unresolvedEndpoint& peer) {
  return Format(
      "%s: peer %s... endpoint host %q does not resolve; the peer is configured without an "
      "endpoint until the tunnel starts again",
      tunnel, Base64Encode(peer.publicKey).substr(0, 8), peer.host);
}

// A pending state reported again moves its checkpoint on, telling the
// manager that the start is progressing.
void reportProgress(windows::ServiceStatusReporter& reporter) {
  // A failed report leaves the manager with the previous checkpoint and wait
  // hint; the start goes on and its own outcome is reported.
  reporter.Report(ServiceState::kStartPending, 0).IgnoreError();
}

// The prefixes of one family.
std::vector<IPPrefix> ofFamily(const std::vector<IPPrefix>& prefixes, bool ipv6) {
  std::vector<IPPrefix> out;
  for (const IPPrefix& prefix : prefixes)
    if (prefix.Is6() == ipv6) out.push_back(prefix);
  return out;
}

// Whether a failure to add IPv6 addresses or routes says that the interface
// has no IPv6: Windows keeps no IPv6 interface where IPv6 is disabled or
// unbound (a common hardening), and refuses with "element not found". The
// IPv4 half has just been added to the same interface, so it exists.
bool ipv6Missing(const Error& error) {
  return windows::HasWindowsCode(error, windows::kErrorNotFound);
}

// Adds the addresses, then the routes, IPv4 first. IPv6 is skipped, with one
// log line, on an interface without it: the IPv4 half of the mesh still runs.
// A missing IPv4 stays a failure, since the mesh needs it.
std::optional<stepFailure> configureInterface(const TunnelRuntimeDeps& deps,
                                              std::string_view tunnel, windows::NetLuid luid,
                                              const tunnelPlan& plan) {
  bool ipv6 = true;
  const auto skipIPv6 = [&](const Error& error) {
    ipv6 = false;
    deps.logger.Log(Format(
        "%s: IPv6 addresses and routes skipped: the interface has no IPv6 (disabled or unbound "
        "on this machine; Windows error %d)",
        tunnel, error.Code().value_or(0)));
  };

  if (Result<void> added = deps.ip.AddAddresses(luid, ofFamily(plan.addresses, false)); !added)
    return stepFailure{TunnelRuntimeExit::kAddAddresses, added.error()};
  if (const std::vector<IPPrefix> addresses6 = ofFamily(plan.addresses, true);
      !addresses6.empty()) {
    if (Result<void> added = deps.ip.AddAddresses(luid, addresses6); !added) {
      if (!ipv6Missing(added.error()))
        return stepFailure{TunnelRuntimeExit::kAddAddresses, added.error()};
      skipIPv6(added.error());
    }
  }

  if (Result<void> routed = deps.ip.AddRoutes(luid, ofFamily(plan.routes, false)); !routed)
    return stepFailure{TunnelRuntimeExit::kAddRoutes, routed.error()};
  if (const std::vector<IPPrefix> routes6 = ofFamily(plan.routes, true); ipv6 && !routes6.empty()) {
    if (Result<void> routed = deps.ip.AddRoutes(luid, routes6); !routed) {
      if (!ipv6Missing(routed.error()))
        return stepFailure{TunnelRuntimeExit::kAddRoutes, routed.error()};
      skipIPv6(routed.error());
    }
  }
  return std::nullopt;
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
  for (const unresolvedEndpoint& peer : plan->unresolved)
    deps.logger.Log(unresolvedLine(tunnel, peer));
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
  if (std::optional<stepFailure> failure = configureInterface(deps, tunnel, *luid, *plan))
    return failed(failure->step, failure->error);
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
