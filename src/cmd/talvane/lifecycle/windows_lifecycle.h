// Install and uninstall: the executable and wireguard.dll under Program
// Files, the protected state directory, the controller service "Talvane"
// with its recovery actions, the tray companion in the current user's Run
// key; and their removal. Written against the Windows seams, so the whole of
// it runs on the simulated machine as well as on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "platform/windows/config_store.h"
#include "platform/windows/data_protection.h"
#include "platform/windows/files.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/registry.h"
#include "platform/windows/service_manager.h"

namespace tvn::program {

inline constexpr std::string_view kControllerServiceName = "Talvane";
inline constexpr std::string_view kControllerServiceDisplayName = "Talvane";
inline constexpr std::string_view kControllerServiceDescription =
    "Maintains Talvane tunnels and protected mesh enrollments.";
inline constexpr std::string_view kManagedTunnelServicePrefix = "WireGuardTunnel$tvn-";
inline constexpr std::string_view kTunnelServicePrefix = "WireGuardTunnel$";
inline constexpr std::string_view kManagedTunnelConfigPrefix = "tvn-";
inline constexpr std::string_view kTrayAutostartValue = "Talvane";
inline constexpr std::string_view kControllerLogName = "controller.log";
inline constexpr std::uint64_t kMaxExecutableSourceBytes = 268435456;
inline constexpr std::uint64_t kMaxWireGuardDLLBytes = 33554432;
inline constexpr std::chrono::milliseconds kServiceStatePoll{200};
inline constexpr std::chrono::seconds kInstallTimeLimit{300};
inline constexpr std::chrono::seconds kUninstallTimeLimit{180};

// The fixed places of an installation.
struct windowsLifecyclePaths {
  std::string executable;
  std::string library;
  std::string stateRoot;
};

// Time as the service waits see it: the steady clock and a sleep, both
// replaceable so that waits can be tested without waiting.
struct lifecycleClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
lifecycleClock realLifecycleClock();

// The time limit of one command, shared by all its service waits.
struct lifecycleDeadline {
  const lifecycleClock& clock;
  std::chrono::steady_clock::time_point at;
};

// Everything install and uninstall act on. Every reference must outlive the
// command.
struct windowsLifecycleDeps {
  windows::Files& files;
  windows::DataProtection& protection;
  windows::ServiceManagerConnector& scm;
  windows::Registry& registry;
  windows::ConfigStore& configs;
  windows::ProcessIdentity& identity;
  Output& out;
  // Where the flag parsers write their usage and errors.
  Output& err;
  lifecycleClock clock;
};

struct installOptions {
  std::string binary;
  std::string wireGuardDLL;
  std::string wireGuardDLLSHA256;
  bool start = true;
  bool noTrayAutostart = false;
};

struct uninstallOptions {
  bool removeConfig = false;
  bool removeLogs = false;
};

// --- Paths.
Result<windowsLifecyclePaths> defaultWindowsLifecyclePaths(windows::Files& files);
Result<void> validateWindowsLifecyclePaths(const windowsLifecyclePaths& paths);
// Both made absolute and cleaned, then compared without regard to letter
// case; a path that cannot be made absolute is different from every other.
bool sameWindowsPath(std::string_view a, std::string_view b);
Result<void> rejectWindowsReparsePoint(windows::Files& files, std::string_view path);

// --- Files.
Result<void> validateWindowsInstallSource(windows::Files& files, std::string_view path,
                                          std::uint64_t limit);
Result<void> validateWireGuardDLL(windows::Files& files, std::string_view path);
Result<void> verifyWindowsFileSHA256(windows::Files& files, std::string_view path,
                                     std::string_view expected);
Result<void> copyWindowsFileAtomic(windows::Files& files, std::string_view source,
                                   std::string_view target, std::uint64_t limit);
// Deletes the file, or schedules it for deletion at the next reboot when it
// is in use; true when it was scheduled.
Result<bool> removeWindowsFile(windows::Files& files, std::string_view path);

// --- Services.
// The controller service with its full configuration, created if missing.
Result<std::unique_ptr<windows::Service>> ensureWindowsControllerService(
    windows::ServiceManager& manager, std::string_view executable);
windows::ServiceConfig windowsControllerServiceConfig(std::string_view executable);
windows::RecoveryActions windowsControllerRecoveryActions();
Result<void> waitForWindowsServiceState(windows::Service& service, windows::ServiceState target,
                                        const lifecycleDeadline& deadline);
Result<void> startWindowsService(windows::Service& service, const lifecycleDeadline& deadline);
Result<void> stopWindowsService(windows::Service& service, const lifecycleDeadline& deadline);
Result<void> stopWindowsServiceByName(windows::ServiceManager& manager, std::string_view name,
                                      const lifecycleDeadline& deadline);
Result<void> deleteWindowsServiceByName(windows::ServiceManager& manager, std::string_view name,
                                        const lifecycleDeadline& deadline);
// The names of this client's tunnel services, ascending.
Result<std::vector<std::string>> managedWindowsTunnelServices(windows::ServiceManager& manager);
Result<void> stopManagedWindowsTunnels(windows::ServiceManager& manager,
                                       const lifecycleDeadline& deadline);
// Deletes this client's tunnel services; their tunnel names.
Result<std::vector<std::string>> deleteManagedWindowsTunnelServices(
    windows::ServiceManager& manager, const lifecycleDeadline& deadline);

// --- Tray.
Result<void> setWindowsTrayAutostart(windows::Registry& registry, std::string_view executable);
Result<void> removeWindowsTrayAutostart(windows::Registry& registry);

// --- The commands.
Result<void> installWindowsClient(const windowsLifecycleDeps& deps, const installOptions& options);
Result<void> uninstallWindowsClient(const windowsLifecycleDeps& deps,
                                    const uninstallOptions& options);
Result<void> runInstallCommand(std::span<const std::string> words,
                               const windowsLifecycleDeps& deps);
Result<void> runUninstallCommand(std::span<const std::string> words,
                                 const windowsLifecycleDeps& deps);

}  // namespace tvn::program
