#include "cmd/talvane/tunnel/windows_tunnel.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/windows/command_line.h"
#include "platform/windows/path.h"
#include "platform/windows/tunnel_bootstrap.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using windows::ServiceState;

// ERROR_INVALID_LEVEL: the manager does not know the ChangeServiceConfig2
// setting at all.
constexpr std::uint32_t kErrorInvalidLevel = 124;

constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::milliseconds(200);

std::chrono::nanoseconds pollIntervalOf(const WindowsTunnelDeps& deps) {
  return deps.pollInterval > std::chrono::nanoseconds::zero() ? deps.pollInterval
                                                              : kDefaultPollInterval;
}

// The executable path as the command line names it. The path the system
// reports for a running image is absolute; anything else cannot be resolved
// without guessing a directory.
Result<std::string> absoluteWindowsPath(std::string_view path) {
  if (!windows::path::IsAbs(path)) return Errorf("%q is not an absolute path", path);
  return windows::path::Clean(path);
}

Result<std::string> tunnelServiceCommandLine(windows::Files& files, std::string_view configPath) {
  Result<std::string> executable = files.ExecutablePath();
  if (!executable) return Errorf("locating the Windows client executable: %w", executable.error());
  Result<std::string> absolute = absoluteWindowsPath(*executable);
  if (!absolute) return Errorf("resolving the Windows client executable: %w", absolute.error());
  const std::array<std::string, 2> words = {std::string(kWindowsTunnelServiceWord),
                                            std::string(configPath)};
  return windows::ComposeCommandLine(*absolute, words);
}

// Creates the tunnel service with every setting it is meant to have. The
// service SID type is only settable once the service exists; a service left
// without it would be taken as installed by every later call, which never
// looks at it again, so a failure removes the service. A manager that has no
// service SIDs at all (it does not know the setting) gets the service
// without one.
Result<std::unique_ptr<windows::Service>> installTunnelService(windows::ServiceManager& manager,
                                                               std::string_view serviceName,
                                                               std::string_view tunnelName,
                                                               const std::string& commandLine) {
  const windows::ServiceConfig config{
      .serviceType = windows::kServiceWin32OwnProcess,
      .startType = windows::kServiceAutoStart,
      .errorControl = windows::kServiceErrorNormal,
      .binaryPathName = commandLine,
      .loadOrderGroup = {},
      // Windows starts every mesh tunnel at boot once the network stack is up.
      .dependencies = {"Nsi", "TcpIp"},
      .serviceStartName = {},  // the local system account
      .displayName = std::string(kWindowsTunnelDisplayNamePrefix) + std::string(tunnelName),
  };
  Result<std::unique_ptr<windows::Service>> created = manager.Create(serviceName, config);
  if (!created)
    return Errorf("installing the Windows WireGuard tunnel service: %w", created.error());

  Result<void> sidType = (*created)->SetSidType(windows::kServiceSidTypeUnrestricted);
  if (sidType || windows::HasWindowsCode(sidType.error(), kErrorInvalidLevel)) return created;
  Error cause = sidType.error();
  if (Result<void> removed = (*created)->Delete(); !removed) {
    cause = Join({cause, Errorf("removing the incomplete service: %w", removed.error())}).error();
  }
  return Errorf("installing the Windows WireGuard tunnel service: %w", cause);
}

// Reads the service's status at once and then once per interval until
// `decide` gives a result for the state it read; nullopt means "wait". A
// failed read is wrapped with `queryFailure`. When the context ends first,
// its own error is the result.
template <class Decide>
Result<void> pollServiceState(const Context& ctx, windows::Service& service,
                              std::chrono::nanoseconds interval, std::string_view queryFailure,
                              Decide decide) {
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    Result<windows::ServiceStatus> status = service.QueryStatus();
    if (!status) return Errorf("%s: %w", queryFailure, status.error());
    if (std::optional<Result<void>> decided = decide(status->state)) return std::move(*decided);
    // Like a ticker: a slow read does not push the later ones back, and
    // missed ticks are not made up in a burst.
    tick += interval;
    if (const auto now = std::chrono::steady_clock::now(); tick < now) tick = now;
    if (ctx.WaitUntil(tick)) return ctx.Err();
  }
}

// The mesh's protected configuration (written when there is none, checked
// against the enrollment otherwise) and its installed, configured tunnel
// service, which is left as it is found: running or not.
Result<std::unique_ptr<windows::Service>> installWindowsTunnelService(std::string_view name,
                                                                      std::string_view configPath,
                                                                      WindowsTunnelDeps deps) {
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(name);
  if (!serviceName) return serviceName.error();
  Result<std::string> commandLine = tunnelServiceCommandLine(deps.files, configPath);
  if (!commandLine) return commandLine.error();

  Result<std::unique_ptr<windows::ServiceManager>> manager = deps.scm.Connect();
  if (!manager)
    return Errorf("connecting to the Windows Service Control Manager: %w", manager.error());

  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(*serviceName);
  if (!service) {
    if (!windows::HasWindowsCode(service.error(), windows::kErrorServiceDoesNotExist))
      return Errorf("opening the Windows WireGuard tunnel service: %w", service.error());
    service = installTunnelService(**manager, *serviceName, name, *commandLine);
    if (!service) return service.error();
  }

  Result<windows::ServiceConfig> config = (*service)->QueryConfig();
  if (!config)
    return Errorf("reading the Windows tunnel service configuration: %w", config.error());
  // Only what decides which program runs and whether it comes up at boot is
  // put right; the rest stays as the service was found.
  if (config->binaryPathName != *commandLine || config->startType != windows::kServiceAutoStart) {
    windows::ServiceConfig corrected = *config;
    corrected.binaryPathName = *commandLine;
    corrected.startType = windows::kServiceAutoStart;
    if (Result<void> changed = (*service)->ChangeConfig(corrected); !changed)
      return Errorf("updating the Windows tunnel service configuration: %w", changed.error());
  }
  return service;
}

Result<std::unique_ptr<windows::Service>> installWindowsTunnel(
    const Context& ctx, const meshprofile::Enrollment& enrollment, WindowsTunnelDeps deps) {
  if (Result<void> live = ctx.Err(); !live) return live.error();
  const std::string name = enrollment.InterfaceID();

  Result<windows::TunnelConfig> stored = deps.configs.Load(name);
  if (!stored) {
    if (!windows::IsConfigNotFound(stored.error())) {
      // The store's errors may quote what the file holds.
      return Error::New("loading the protected WireGuard config failed");
    }
    Result<windows::TunnelConfig> initial = windows::newWindowsBootstrapConfig(enrollment);
    if (!initial) return initial.error();
    if (Result<void> saved = deps.configs.Save(*initial, /*overwrite=*/false); !saved)
      return Errorf("saving the initial protected WireGuard config: %w", saved.error());
  } else if (Result<void> verified = windows::verifyWindowsBootstrapConfig(&*stored, enrollment);
             !verified) {
    return verified.error();
  }

  Result<std::string> configPath = deps.configs.Path(name);
  if (!configPath) return Errorf("locating protected WireGuard config: %w", configPath.error());
  return installWindowsTunnelService(name, *configPath, deps);
}

// Starts the installed service when it is stopped and waits until it runs.
Result<void> runTunnelService(const Context& ctx, windows::Service& service,
                              WindowsTunnelDeps deps) {
  Result<windows::ServiceStatus> status = service.QueryStatus();
  if (!status) return Errorf("querying the Windows tunnel service: %w", status.error());
  if (status->state == ServiceState::kStopped) {
    Result<void> started = service.Start({});
    // Started by someone else since the status was read: the wait below
    // tells how that start goes.
    if (!started &&
        !windows::HasWindowsCode(started.error(), windows::kErrorServiceAlreadyRunning)) {
      return Errorf("starting the Windows WireGuard tunnel service: %w", started.error());
    }
  }

  return pollServiceState(
      ctx, service, pollIntervalOf(deps), "querying the Windows tunnel service startup",
      [](ServiceState state) -> std::optional<Result<void>> {
        if (state == ServiceState::kRunning) return Result<void>{};
        if (state == ServiceState::kStopped)
          return Error::New("the Windows WireGuard tunnel service stopped during startup");
        return std::nullopt;
      });
}

}  // namespace

Result<void> ensureWindowsTunnel(const Context& ctx, const meshprofile::Enrollment& enrollment,
                                 WindowsTunnelDeps deps) {
  Result<std::unique_ptr<windows::Service>> service = installWindowsTunnel(ctx, enrollment, deps);
  if (!service) return service.error();
  return runTunnelService(ctx, **service, deps);
}

Result<void> ensureWindowsTunnelInstalled(const Context& ctx,
                                          const meshprofile::Enrollment& enrollment,
                                          WindowsTunnelDeps deps) {
  Result<std::unique_ptr<windows::Service>> service = installWindowsTunnel(ctx, enrollment, deps);
  if (!service) return service.error();
  return {};
}

Result<void> ensureWindowsTunnelService(const Context& ctx, std::string_view name,
                                        std::string_view configPath, WindowsTunnelDeps deps) {
  Result<std::unique_ptr<windows::Service>> service =
      installWindowsTunnelService(name, configPath, deps);
  if (!service) return service.error();
  return runTunnelService(ctx, **service, deps);
}

Result<void> startWindowsTunnelService(const Context& ctx, std::string_view name,
                                       WindowsTunnelDeps deps) {
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(name);
  if (!serviceName) return serviceName.error();
  Result<std::unique_ptr<windows::ServiceManager>> manager = deps.scm.Connect();
  if (!manager)
    return Errorf("connecting to the Windows Service Control Manager: %w", manager.error());
  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(*serviceName);
  if (!service) return Errorf("opening the Windows WireGuard tunnel service: %w", service.error());
  return runTunnelService(ctx, **service, deps);
}

Result<void> stopWindowsTunnelService(const Context& ctx, std::string_view name,
                                      WindowsTunnelDeps deps) {
  Result<std::string> serviceName = windows::ServiceNameOfTunnel(name);
  if (!serviceName) return serviceName.error();

  Result<std::unique_ptr<windows::ServiceManager>> manager = deps.scm.Connect();
  if (!manager)
    return Errorf("connecting to the Windows Service Control Manager: %w", manager.error());
  Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(*serviceName);
  if (!service) return Errorf("opening the Windows WireGuard tunnel service: %w", service.error());

  Result<windows::ServiceStatus> status = (*service)->QueryStatus();
  if (!status) return Errorf("querying the Windows WireGuard tunnel service: %w", status.error());
  if (status->state == ServiceState::kStopped) return {};
  // The control goes whatever the service says it accepts: the manager
  // refuses it when the service really cannot take it.
  if (status->state != ServiceState::kStopPending) {
    Result<windows::ServiceStatus> stopping = (*service)->Stop();
    // Stopped by someone else since the status was read: the goal is met.
    if (!stopping && !windows::HasWindowsCode(stopping.error(), windows::kErrorServiceNotActive)) {
      return Errorf("stopping the Windows WireGuard tunnel service: %w", stopping.error());
    }
  }

  return pollServiceState(ctx, **service, pollIntervalOf(deps), "querying Windows tunnel shutdown",
                          [](ServiceState state) -> std::optional<Result<void>> {
                            if (state == ServiceState::kStopped) return Result<void>{};
                            return std::nullopt;
                          });
}

}  // namespace tvn::program
