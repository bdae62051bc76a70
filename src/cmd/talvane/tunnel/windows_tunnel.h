// Each mesh's WireGuard tunnel as a Windows service of its own: the mesh's
// first protected configuration (or the check that the stored one still
// belongs to the mesh), the tunnel service that runs this executable with
// `windows-tunnel-service` and that configuration, and starting and stopping
// that service.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/meshprofile/enrollment.h"
#include "platform/windows/config_store.h"
#include "platform/windows/files.h"
#include "platform/windows/service_manager.h"

namespace tvn::program {

// The word the tunnel service's command line starts this executable with.
inline constexpr std::string_view kWindowsTunnelServiceWord = "windows-tunnel-service";
inline constexpr std::string_view kWindowsTunnelDisplayNamePrefix = "Talvane Tunnel: ";

// The machine facilities the tunnel operations work with; they must outlive
// the call.
struct WindowsTunnelDeps {
  windows::Files& files;  // this executable's path
  windows::ConfigStore& configs;
  windows::ServiceManagerConnector& scm;
  // How often the service's status is read while waiting for it; a value
  // that is not positive counts as the default.
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(200);
};

// Makes sure that the mesh's protected configuration exists and belongs to
// the enrollment (writing the first one, without peers, when there is none;
// an existing one is never rewritten) and that its tunnel service is
// installed, configured and running.
Result<void> ensureWindowsTunnel(const Context& ctx, const meshprofile::Enrollment& enrollment,
                                 WindowsTunnelDeps deps);

// What ensureWindowsTunnel does but start the service: the configuration and
// the installed, configured service, running or not. Tells a tunnel that
// cannot be installed from one that is installed and does not start.
Result<void> ensureWindowsTunnelInstalled(const Context& ctx,
                                          const meshprofile::Enrollment& enrollment,
                                          WindowsTunnelDeps deps);

// Starts the installed tunnel service of `name` when it is stopped and waits
// until it runs; one that runs already is left alone. Ending `ctx` ends the
// wait with the context's own error.
Result<void> startWindowsTunnelService(const Context& ctx, std::string_view name,
                                       WindowsTunnelDeps deps);

// Installs the tunnel service of `name` or corrects its command line and
// start type, starts it when it is stopped, and waits until it runs. Ending
// `ctx` ends the wait with the context's own error.
Result<void> ensureWindowsTunnelService(const Context& ctx, std::string_view name,
                                        std::string_view configPath, WindowsTunnelDeps deps);

// Sends the tunnel service of `name` the stop control (unless it is already
// stopping) and waits until it has stopped. Ending `ctx` ends the wait with
// the context's own error.
Result<void> stopWindowsTunnelService(const Context& ctx, std::string_view name,
                                      WindowsTunnelDeps deps);

}  // namespace tvn::program
