// The tunnel controller of one mesh tunnel on the machine's own facilities:
// restarts the tunnel's service through the Service Control Manager, so that
// the service reads its protected configuration anew, and reads back from the
// WireGuardNT driver what the adapter of the same name runs.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/windows/service_manager.h"
#include "platform/windows/wireguard_adapter.h"
#include "platform/windowsbackend/tunnel_controller.h"

namespace tvn::windowsbackend {

class nativeTunnelController final : public tunnelController {
 public:
  // `scm` and `driver` must outlive this object. Nothing is checked or opened
  // here: every call opens and closes its own handles.
  nativeTunnelController(std::string name, std::chrono::nanoseconds pollInterval,
                         windows::ServiceManagerConnector& scm, windows::WireGuardDriver& driver);

  // What the driver runs: the interface's public key and listen port, and
  // every peer in the driver's order with its allowed IPs in canonical order.
  Result<liveTunnelState> LiveState(const Context& ctx) override;
  // Stops the tunnel service unless it is stopped, starts it and waits until
  // it runs. A stop control that finds the service already stopped (1062)
  // and a start that finds it already running (1056) lost a race with
  // someone else doing the same: both count as done.
  Result<void> Restart(const Context& ctx) override;

  // The steps of Restart. `stop` returns once the service is stopped, having
  // sent at most one stop control that the manager took; `waitForState` once it is in `target`
  // (waiting for running fails when the service falls back to stopped). Both
  // query at once, then every poll interval, until the context ends.
  Result<void> stop(const Context& ctx, windows::Service& service);
  Result<void> waitForState(const Context& ctx, windows::Service& service,
                            windows::ServiceState target);

 private:
  std::string name;  // the tunnel, and its WireGuardNT adapter
  std::chrono::nanoseconds pollInterval;
  windows::ServiceManagerConnector& scm;
  windows::WireGuardDriver& driver;
};

}  // namespace tvn::windowsbackend
