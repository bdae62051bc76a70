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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/sha256.h"
#include "platform/windows/config_store.h"
#include "platform/windows/data_protection.h"
#include "platform/windows/files.h"
#include "platform/windows/firewall.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/registry.h"
#include "platform/windows/service_manager.h"
#include "platform/windows/signature.h"
#include "platform/windows/uninstall_registration.h"

namespace tvn::program {

inline constexpr std::string_view kControllerServiceName = "Talvane";
inline constexpr std::string_view kControllerServiceDisplayName = "Talvane";
inline constexpr std::string_view kControllerServiceDescription =
    "Maintains Talvane tunnels and protected mesh enrollments.";
inline constexpr std::string_view kTunnelServicePrefix = "WireGuardTunnel$";
inline constexpr std::string_view kManagedTunnelConfigPrefix = "tvn-";
inline constexpr std::string_view kTrayAutostartValue = "Talvane";
inline constexpr std::string_view kControllerLogName = "controller.log";
// The controller log's name without its extension.
inline constexpr std::string_view kControllerLogStem = "controller";
// The program's key under the machine's Uninstall key, and its publisher.
inline constexpr std::string_view kUninstallEntryName = "Talvane";
inline constexpr std::string_view kProgramPublisher = "Quenlor";
inline constexpr std::uint64_t kMaxExecutableSourceBytes = 268435456;
inline constexpr std::uint64_t kMaxWireGuardDLLBytes = 33554432;
inline constexpr std::chrono::milliseconds kServiceStatePoll{200};
inline constexpr std::chrono::seconds kInstallTimeLimit{300};
inline constexpr std::chrono::seconds kUninstallTimeLimit{180};
inline constexpr std::chrono::seconds kRestartTimeLimit{120};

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
  windows::SignatureVerifier& signatures;
  windows::UninstallRegistration& apps;
  windows::Firewall& firewall;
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
// The installation directory and the vendor folder above it, below Program
// Files: each made when missing, refused when it is a reparse point or owned
// by anyone but SYSTEM, the Administrators or TrustedInstaller (before
// anything is made beneath it), then given kProgramDirectorySDDL.
Result<void> ensureWindowsProgramDirectory(windows::Files& files, std::string_view directory);
// The same refusals for the folders of the installation directory and of
// the state root that exist, making nothing: nothing is deleted through a
// folder that fails them.
Result<void> checkWindowsInstallationFolders(windows::Files& files,
                                             const windowsLifecyclePaths& paths);

// SYSTEM and the Administrators may change the program's folders; everyone
// may read and run what is in them (the tray companion starts from there as
// the signed-in user).
inline constexpr std::string_view kProgramDirectorySDDL =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// --- Files.
Result<void> validateWindowsInstallSource(windows::Files& files, std::string_view path,
                                          std::uint64_t limit);
Result<void> validateWireGuardDLL(windows::Files& files, std::string_view path);
Result<void> verifyWindowsFileSHA256(windows::Files& files, std::string_view path,
                                     std::string_view expected);
// The digest the -wireguard-dll-sha256 text names (spaces around it and
// letter case aside); none for an empty text.
Result<std::optional<Sha256Digest>> parseExpectedSHA256(std::string_view expected);
// wireguard.dll is taken with a matching SHA-256 when one is given, and
// otherwise only with a valid Authenticode signature.
Result<void> verifyWireGuardDLLTrust(windows::Files& files, windows::SignatureVerifier& signatures,
                                     std::string_view path,
                                     const std::optional<Sha256Digest>& expected);
// A target that a running program holds is moved aside in its folder and
// replaced, the old copy deleted at the next reboot.
// Checks the temporary copy before it is moved into place: its path and the
// SHA-256 of exactly the bytes that were written into it.
using installCheck =
    std::function<Result<void>(std::string_view temporary, const Sha256Digest& written)>;
Result<void> copyWindowsFileAtomic(windows::Files& files, std::string_view source,
                                   std::string_view target, std::uint64_t limit,
                                   const installCheck& check = {});
// Deletes the file, or schedules it for deletion at the next reboot when it
// is in use; true when it was scheduled.
Result<bool> removeWindowsFile(windows::Files& files, std::string_view path);

// --- Names.
// Whether the tunnel name is one this client gives its meshes: exactly "tvn-"
// and 10 lower-case hexadecimal digits. Install and uninstall touch no other
// tunnel's service or configuration.
bool isManagedWindowsTunnelName(std::string_view name);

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
// This client's services that are not stopped: its tunnels, ascending, then
// the controller.
Result<std::vector<std::string>> runningWindowsServices(windows::ServiceManager& manager);
// After `failure`, which came once services may have been stopped, starts
// the named services again (in their order, each bounded by
// kRestartTimeLimit) and returns the failure with what was done: nothing
// added when there was nothing to start.
Error startAgainAfterFailure(windows::ServiceManager& manager,
                             const std::vector<std::string>& services, const lifecycleClock& clock,
                             const Error& failure);
// Deletes this client's tunnel services; their tunnel names.
Result<std::vector<std::string>> deleteManagedWindowsTunnelServices(
    windows::ServiceManager& manager, const lifecycleDeadline& deadline);

// --- Tray.
Result<void> setWindowsTrayAutostart(windows::Registry& registry, std::string_view executable);
Result<void> removeWindowsTrayAutostart(windows::Registry& registry);

// --- Registrations with Windows.
// The version install writes into the Apps entry: the executable's own.
std::string_view windowsProgramVersion();
// The Apps entry of an installation: its size is that of the installed
// files, its uninstall command the installed executable's "uninstall".
windows::UninstallEntry windowsUninstallEntry(windows::Files& files,
                                              const windowsLifecyclePaths& paths);
// The Apps entry and the STUN responder's firewall rule (the tunnels add
// their own when they start). A firewall that refuses the change gives a
// warning line on `err`, not a failure.
Result<void> registerWindowsClient(const windowsLifecycleDeps& deps,
                                   const windowsLifecyclePaths& paths);
// The Apps entry and every firewall rule of the client's group; whatever is
// already gone counts as removed, and a firewall that refuses gives a
// warning line on `err`.
Result<void> unregisterWindowsClient(const windowsLifecycleDeps& deps);

// --- The commands.
Result<void> installWindowsClient(const windowsLifecycleDeps& deps, const installOptions& options);
Result<void> uninstallWindowsClient(const windowsLifecycleDeps& deps,
                                    const uninstallOptions& options);
Result<void> runInstallCommand(std::span<const std::string> words,
                               const windowsLifecycleDeps& deps);
Result<void> runUninstallCommand(std::span<const std::string> words,
                                 const windowsLifecycleDeps& deps);

}  // namespace tvn::program
