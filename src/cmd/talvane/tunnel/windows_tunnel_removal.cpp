/*
 * Takes a mesh's tunnel service off the machine: the tunnel name becomes a service name, the
 * Service Control Manager is connected and the service opened, then stopWindowsTunnelService stops
 * it and the held handle deletes it. A service already gone, or already marked for deletion,
 * counts as removed.
 */
#include "cmd/talvane/tunnel/windows_tunnel_removal.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {

Result<void> removeWindowsTunnelService(const Context& ctx, std::string_view name,
                                        WindowsTunnelDeps deps) {
  // The name is checked before any manager call; an invalid name returns its own error, without
  // wrapping.
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(name);
  if (!serviceName) return serviceName.error();
  Result<std::unique_ptr<windows::ServiceManager>> manager = deps.scm.Connect();
  if (!manager)
    return Errorf("connecting to the Windows Service Control Manager: %w", manager.error());
  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(*serviceName);
  if (!service) {
    if (windows::HasWindowsCode(service.error(), windows::kErrorServiceDoesNotExist)) return {};
    return Errorf("opening the Windows WireGuard tunnel service: %w", service.error());
  }
  // Stopped first: a running service marked for deletion would stay, with
  // its adapter, until something stopped it.
  if (Result<void> stopped = stopWindowsTunnelService(ctx, name, deps); !stopped) return stopped;
  // Delete only marks the service; the manager removes it once every handle is closed, including
  // the one held here until return.
  if (Result<void> deleted = (*service)->Delete();
      !deleted &&
      !windows::HasWindowsCode(deleted.error(), windows::kErrorServiceMarkedForDelete)) {
    return Errorf("deleting the Windows WireGuard tunnel service: %w", deleted.error());
  }
  return {};
}

}  // namespace tvn::program
