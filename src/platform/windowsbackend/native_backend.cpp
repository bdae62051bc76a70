/*
 * Builds the backend on the machine's own facilities. It checks the tunnel name, then wraps the
 * given store, service manager and driver in a config store and a tunnel controller that polls the
 * service every kNativePollInterval, and leaves the checks of the options to newBackend.
 */
#include "platform/windowsbackend/native_backend.h"

#include <string>
#include <utility>

#include "platform/windows/tunnel_name.h"
#include "platform/windowsbackend/native_config_store.h"
#include "platform/windowsbackend/native_tunnel_controller.h"

namespace tvn::windowsbackend {

Result<std::unique_ptr<Backend>> NewNative(Options options, windows::ConfigStore& configs,
                                           windows::ServiceManagerConnector& scm,
                                           windows::WireGuardDriver& driver) {
  // The name is checked first, so an invalid name is reported even when the options would also be
  // refused.
  if (!windows::IsValidTunnelName(options.TunnelName))
    return Error::New("invalid WireGuard for Windows tunnel name");
  auto store = std::make_unique<nativeConfigStore>(options.TunnelName, configs);
  auto controller = std::make_unique<nativeTunnelController>(options.TunnelName,
                                                             kNativePollInterval, scm, driver);
  return newBackend(std::move(store), std::move(controller), std::move(options));
}

}  // namespace tvn::windowsbackend
