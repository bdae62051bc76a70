#include "platform/windowsbackend/native_tunnel_controller.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/secret.h"
#include "core/peer/peer.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"
#include "platform/windowsbackend/route_count.h"

namespace tvn::windowsbackend {
namespace {

using windows::ServiceState;

// Ticks every `interval` from its creation. A tick that came while the caller
// was busy is taken at once; further ticks missed meanwhile are dropped, so a
// slow query never turns into a burst of queries.
class pollTicker {
 public:
  explicit pollTicker(std::chrono::nanoseconds interval)
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

  // Waits for the next tick or the end of `ctx`; true when the context ended.
  bool Wait(const Context& ctx) {
    if (ctx.WaitUntil(next_)) return true;
    const auto now = std::chrono::steady_clock::now();
    next_ += interval_;
    if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
    return false;
  }

 private:
  const std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_;
};

// The error of a context that has ended.
Error endedError(const Context& ctx) {
  Result<void> live = ctx.Err();
  return live ? kErrCanceled : live.error();
}

// Reads the adapter's configuration as the driver reports it. The bytes carry
// the private and preshared keys, so they are zeroed once decoded. Allowed IPs
// are kept as reported: LiveState judges them itself, with messages naming the
// peer and the route.
Result<windows::AdapterConfiguration> readConfiguration(windows::WireGuardAdapter& adapter) {
  Result<std::vector<std::uint8_t>> bytes = adapter.GetConfiguration();
  if (!bytes) return bytes.error();
  const SecretBytes raw(std::move(*bytes));
  return windows::DecodeAdapterConfiguration(raw.Data(), windows::AdapterDecoding::kLayoutOnly);
}

// One reported peer, numbered `index` in the driver's order; `routes` is the
// running allowed-IP count over the peers before it.
Result<livePeerState> livePeer(const windows::AdapterPeer& reported, std::size_t index,
                               std::int64_t& routes) {
  if ((reported.flags & windows::kPeerHasPublicKey) == 0)
    return Errorf("live peer %d has no public key", index);
  livePeerState live;
  live.publicKey = Base64Encode(reported.publicKey);
  if ((reported.flags & windows::kPeerHasPresharedKey) != 0) {
    live.hasPresharedKey = true;
    live.presharedKey = presharedKeyMaterial(reported.presharedKey.Bytes());
  }

  Result<std::int64_t> total =
      accumulateRouteCount(routes, static_cast<std::int64_t>(reported.allowedIPs.size()));
  if (!total) return Error::New("live peers exceed the aggregate allowed IP limit");
  routes = *total;

  live.allowedIPs.reserve(reported.allowedIPs.size());
  for (std::size_t route = 0; route < reported.allowedIPs.size(); ++route) {
    const windows::AdapterAllowedIP& allowed = reported.allowedIPs[route];
    if (allowed.family != windows::kAddressFamilyIPv4 &&
        allowed.family != windows::kAddressFamilyIPv6)
      return Errorf("live peer %d route %d has unknown address family", index, route);
    // With the family known, Prefix() refuses only a length beyond it.
    const std::optional<IPPrefix> prefix = allowed.Prefix();
    if (!prefix || !prefix->IsMasked())
      return Errorf("live peer %d route %d is not a canonical prefix", index, route);
    live.allowedIPs.push_back(*prefix);
  }
  // Masked prefixes: the prefix order is IPv4 before IPv6, then the address
  // as a number, then the length, shorter first.
  std::ranges::sort(live.allowedIPs);

  // The driver may report a keepalive without its flag; the value is what runs.
  live.persistentKeepalive = reported.persistentKeepalive;
  return live;
}

Result<liveTunnelState> liveStateOf(const windows::AdapterConfiguration& reported) {
  const windows::AdapterInterface& iface = reported.iface;
  if ((iface.flags & windows::kInterfaceHasPublicKey) == 0)
    return Error::New("live WireGuardNT adapter has no public identity");
  if ((iface.flags & windows::kInterfaceHasListenPort) == 0)
    return Error::New("live WireGuardNT adapter has no listen port");
  liveTunnelState state;
  state.publicKey = Base64Encode(iface.publicKey);
  if (!peer::checkKey(state.publicKey))
    return Error::New("live WireGuardNT adapter public identity is invalid");
  state.listenPort = iface.listenPort;
  state.hasListenPort = true;

  if (reported.peers.size() > kMaxLivePeers)
    return Errorf("live peer count exceeds %d", kMaxLivePeers);
  state.peers.reserve(reported.peers.size());
  std::int64_t routes = 0;
  for (std::size_t index = 0; index < reported.peers.size(); ++index) {
    Result<livePeerState> live = livePeer(reported.peers[index], index, routes);
    if (!live) return live.error();
    state.peers.push_back(std::move(*live));
  }
  return state;
}

// Whether the status accepts the stop control.
bool acceptsStop(const windows::ServiceStatus& status) {
  return (status.controlsAccepted & windows::kAcceptStop) != 0;
}

}  // namespace

nativeTunnelController::nativeTunnelController(std::string name,
                                               std::chrono::nanoseconds pollInterval,
                                               windows::ServiceManagerConnector& scm,
                                               windows::WireGuardDriver& driver)
    // A ticker needs a positive period; a non-positive one would spin.
    : name(std::move(name)),
      pollInterval(pollInterval > std::chrono::nanoseconds::zero() ? pollInterval
                                                                   : std::chrono::milliseconds(1)),
      scm(scm),
      driver(driver) {}

Result<void> nativeTunnelController::Restart(const Context& ctx) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(name);
  if (!serviceName) return serviceName.error();

  // Declared in this order so that the service handle is closed before the
  // manager connection, on every way out.
  Result<std::unique_ptr<windows::ServiceManager>> manager = scm.Connect();
  if (!manager) return Errorf("connecting to Windows Service Control Manager: %w", manager.error());
  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(*serviceName);
  if (!service) {
    if (windows::HasWindowsCode(service.error(), windows::kErrorServiceDoesNotExist)) {
      return Error::WithCode(Format("WireGuard tunnel service %s is not installed", *serviceName),
                             windows::kErrorServiceDoesNotExist);
    }
    return Errorf("opening WireGuard tunnel service %s: %w", *serviceName, service.error());
  }

  if (Result<void> stopped = stop(ctx, **service); !stopped) return stopped;
  if (Result<void> live = ctx.Err(); !live) return live.error();
  Result<void> started = (*service)->Start({});
  // Started by someone else since the service was seen stopped: the wait
  // below tells how that start goes.
  if (!started && !windows::HasWindowsCode(started.error(), windows::kErrorServiceAlreadyRunning)) {
    return Errorf("starting WireGuard tunnel service: %w", started.error());
  }
  return waitForState(ctx, **service, ServiceState::kRunning);
}

Result<void> nativeTunnelController::stop(const Context& ctx, windows::Service& service) {
  pollTicker ticker(pollInterval);
  bool stopRequested = false;
  for (;;) {
    Result<windows::ServiceStatus> status = service.QueryStatus();
    if (!status) return Errorf("querying WireGuard tunnel service before stop: %w", status.error());
    switch (status->state) {
      case ServiceState::kStopped:
        return {};
      case ServiceState::kRunning:
      case ServiceState::kPaused:
        // A service that does not accept stop yet is looked at again on the
        // next tick.
        if (!stopRequested && acceptsStop(*status)) {
          Result<windows::ServiceStatus> sent = service.Stop();
          if (sent) {
            stopRequested = true;
          } else if (!windows::HasWindowsCode(sent.error(), windows::kErrorServiceNotActive)) {
            return Errorf("stopping WireGuard tunnel service: %w", sent.error());
          }
          // Not active: it stopped since the query, and no control reached
          // it. The next query sees it stopped (or started again by someone
          // else, which is then stopped as any running service).
        }
        break;
      case ServiceState::kStopPending:
        // Already stopping: a stop control now would only be refused.
        stopRequested = true;
        break;
      default:
        break;
    }
    if (ticker.Wait(ctx))
      return Errorf("waiting to stop WireGuard tunnel service: %w", endedError(ctx));
  }
}

Result<void> nativeTunnelController::waitForState(const Context& ctx, windows::Service& service,
                                                  ServiceState target) {
  pollTicker ticker(pollInterval);
  for (;;) {
    Result<windows::ServiceStatus> status = service.QueryStatus();
    if (!status) return Errorf("querying WireGuard tunnel service state: %w", status.error());
    if (status->state == target) return {};
    if (target == ServiceState::kRunning && status->state == ServiceState::kStopped)
      return Error::New("WireGuard tunnel service stopped before reaching running state");
    if (ticker.Wait(ctx)) {
      return Errorf("waiting for WireGuard tunnel service state %d: %w",
                    static_cast<std::uint32_t>(target), endedError(ctx));
    }
  }
}

Result<liveTunnelState> nativeTunnelController::LiveState(const Context& ctx) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  Result<windows::AdapterConfiguration> reported = [&]() -> Result<windows::AdapterConfiguration> {
    // The adapter handle lives for this block only: closed on every way out.
    Result<std::unique_ptr<windows::WireGuardAdapter>> adapter = driver.OpenAdapter(name);
    if (!adapter) return Errorf("opening WireGuardNT adapter: %w", adapter.error());
    Result<windows::AdapterState> state = (*adapter)->GetState();
    if (!state) return Errorf("reading WireGuardNT adapter state: %w", state.error());
    if (*state != windows::AdapterState::kUp)
      return Error::New("live WireGuardNT adapter is not up");
    Result<windows::AdapterConfiguration> configuration = readConfiguration(**adapter);
    if (!configuration)
      return Errorf("reading WireGuardNT adapter config: %w", configuration.error());
    return configuration;
  }();
  if (!reported) return reported.error();
  if (Result<void> live = ctx.Err(); !live) return live.error();
  return liveStateOf(*reported);
}

}  // namespace tvn::windowsbackend
