#include "cmd/talvane/cli/handlers.h"

#include <string>
#include <vector>

#include "cmd/talvane/tunnel/tunnel_service_command.h"

#ifdef _WIN32
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/output.h"
#include "cmd/talvane/cli/default_origin.h"
#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/service/service_log.h"
#include "cmd/talvane/service/service_log_rotation.h"
#include "cmd/talvane/service/windows_service.h"
#include "cmd/talvane/tray/menu_bar.h"
#include "net/http_transport.h"
#include "platform/windows/config_store.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/win32/win32_clipboard.h"
#include "platform/windows/win32/win32_console.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/win32/win32_dns_registration.h"
#include "platform/windows/win32/win32_files.h"
#include "platform/windows/win32/win32_firewall.h"
#include "platform/windows/win32/win32_ip_configuration.h"
#include "platform/windows/win32/win32_named_pipe.h"
#include "platform/windows/win32/win32_network_interfaces.h"
#include "platform/windows/win32/win32_process_identity.h"
#include "platform/windows/win32/win32_process_launcher.h"
#include "platform/windows/win32/win32_registry.h"
#include "platform/windows/win32/win32_service_host.h"
#include "platform/windows/win32/win32_service_manager.h"
#include "platform/windows/win32/win32_shell.h"
#include "platform/windows/win32/win32_signature.h"
#include "platform/windows/win32/win32_tray.h"
#include "platform/windows/win32/win32_uninstall_registration.h"
#include "platform/windows/win32/win32_wireguard.h"
#include "platform/windowsstate/store.h"
#endif

namespace tvn::program {
namespace {

#ifdef _WIN32

// Stands in for wireguard.dll when it cannot be loaded: every call fails with
// the loader's error. The service then still reaches the manager and stops
// with the adapter step's exit code and a log line carrying the loader's
// Windows code, instead of never answering the manager at all.
class unloadedWireGuardDriver final : public windows::WireGuardDriver {
 public:
  explicit unloadedWireGuardDriver(Error error) : error_(std::move(error)) {}
  Result<std::unique_ptr<windows::WireGuardAdapter>> OpenAdapter(std::string_view) override {
    return error_;
  }
  Result<std::unique_ptr<windows::WireGuardAdapter>> CreateAdapter(
      std::string_view, std::string_view, std::optional<windows::Guid>) override {
    return error_;
  }
  Result<std::uint32_t> RunningDriverVersion() override { return error_; }

 private:
  Error error_;
};

std::unique_ptr<windows::WireGuardDriver> loadWireGuardDriver() {
  Result<std::unique_ptr<windows::Win32WireGuardDriver>> loaded =
      windows::Win32WireGuardDriver::Load();
  if (loaded) return std::move(*loaded);
  return std::make_unique<unloadedWireGuardDriver>(loaded.error());
}

// The log file of the tunnel whose configuration is at `configPath`.
std::optional<windowsLogFile> openWindowsTunnelLog(windows::Files& files,
                                                   const std::string& configPath) {
  Result<std::string> root = windowsstate::DefaultRoot(files);
  Result<std::string> name = windows::TunnelNameOfPath(configPath);
  if (!root || !name) return std::nullopt;
  // Without an installation's state directory (a tunnel run by hand) the
  // lines stay on standard error, as the process logger's.
  if (!files.Lstat(*root)) return std::nullopt;
  Result<windowsLogFile> log = openWindowsLogFile(windowsTunnelLogPath(*root, *name));
  if (!log) {
    ProcessLogger().Logf("opening the log of tunnel %s: %v", *name, log.error());
    return std::nullopt;
  }
  return std::move(*log);
}

Result<void> runWindowsTunnelService(std::span<const std::string> words) {
  const std::vector<std::string> list(words.begin(), words.end());
  // The words are judged before anything of the machine is touched.
  const Result<std::string> path = windowsTunnelServiceConfigPath(list);
  if (!path) return path.error();

  windows::Win32Files files;
  windows::Win32DataProtection protection;
  windows::ConfigStore configs(files, protection);
  const std::unique_ptr<windows::WireGuardDriver> driver = loadWireGuardDriver();
  windows::Win32IPConfiguration ip;
  windows::Win32DnsRegistration dns;
  windows::Win32Firewall firewall;
  windows::Win32ServiceHost host;
  // A service has no standard error: the runtime's lines go to the tunnel's
  // own log in the state directory, or, when that cannot be opened, to the
  // process logger, after a line saying why.
  std::optional<windowsLogFile> log = openWindowsTunnelLog(files, *path);
  return runWindowsTunnelServiceCommand(
      list,
      TunnelRuntimeDeps{.configs = configs,
                        .driver = *driver,
                        .ip = ip,
                        .dns = dns,
                        .firewall = firewall,
                        .logger = log ? log->logger : ProcessLogger()},
      host);
}

// The machine the controller works on. Made once and never destroyed: the
// service's tasks may still be finishing a request when the service main has
// returned, and the process ends soon after.
struct controllerMachine {
  windows::Win32Files files;
  windows::Win32DataProtection protection;
  windows::ConfigStore configs{files, protection};
  windows::Win32ServiceManagerConnector scm;
  std::unique_ptr<windows::WireGuardDriver> driver = loadWireGuardDriver();
  // Whether the process logger writes to the controller's log file yet.
  bool logOpen = false;
};

controllerMachine& theControllerMachine() {
  static controllerMachine* const machine = new controllerMachine();
  return *machine;
}

std::shared_ptr<net::HTTPClient> newControllerHTTPClient(std::chrono::nanoseconds timeout) {
  net::HTTPClientOptions options;
  options.timeout = timeout;
  return std::shared_ptr<net::HTTPClient>(net::NewHTTPClient(std::move(options)));
}

// The controller of the service: the state store in its directory, the log
// file beside it, and the controller over the machine.
Result<std::shared_ptr<controllerOperations>> newWindowsController() {
  controllerMachine* const machine = &theControllerMachine();
  Result<std::string> root = windowsstate::DefaultRoot(machine->files);
  if (!root) return root.error();
  Result<std::shared_ptr<windowsstate::Store>> store =
      windowsstate::New(machine->files, machine->protection, *root);
  if (!store) return store.error();
  if (!machine->logOpen) {
    if (Result<void> logged = configureWindowsServiceLog(*root); !logged) return logged.error();
    machine->logOpen = true;
  }
  return std::shared_ptr<controllerOperations>(newWindowsControllerWithDeps(
      windowsControllerDeps{.store = *store,
                            .files = machine->files,
                            .configs = machine->configs,
                            .scm = machine->scm,
                            .driver = *machine->driver,
                            .logger = ProcessLogger(),
                            .defaultOrigin = std::string(kDefaultTalvaneOrigin),
                            .newHTTPClient = newControllerHTTPClient,
                            .pollInterval = {},
                            .probe = {},
                            .limits = {}}));
}

Result<void> runWindowsService(std::span<const std::string> words) {
  const std::vector<std::string> list(words.begin(), words.end());
  // The controller's log, open before anything can fail, whenever install
  // made the state directory: a service's standard error reaches nobody.
  // When it cannot be opened yet, the controller opens it once it has made
  // the directory.
  controllerMachine& machine = theControllerMachine();
  if (Result<std::string> root = windowsstate::DefaultRoot(machine.files)) {
    machine.logOpen = configureWindowsServiceLog(*root).has_value();
  }
  windows::Win32ServiceHost host;
  windowsServiceDeps deps;
  deps.newController = newWindowsController;
  deps.pipes = std::make_shared<windows::Win32NamedPipes>();
  deps.identity = std::make_shared<windows::Win32ProcessIdentity>();
  deps.interfaces = std::make_shared<windows::Win32NetworkInterfaces>();
  Result<void> ran = runWindowsServiceCommand(list, host, std::move(deps));
  // Run by hand from a console (the manager connects to no dispatcher then,
  // or the words were wrong), the failure belongs on that console as well:
  // the process logger writes to the log file by now. A service's standard
  // error goes nowhere, so this costs the service nothing.
  if (!ran && machine.logOpen) StandardError().Write(ran.error().Text() + "\n");
  return ran;
}

// Runs a mesh command on this console against the controller's pipe.
using meshCommand = Result<void> (*)(std::span<const std::string> words,
                                     const meshCommandDeps& deps);

CommandHandler meshCommandHandler(meshCommand command) {
  return [command](std::span<const std::string> words) -> Result<void> {
    windows::Win32Console console;
    windows::Win32ProcessIdentity identity;
    standardCommandInput input;
    windows::Win32NamedPipes pipes;
    const meshCommandDeps deps{.console = console,
                               .identity = identity,
                               .input = input,
                               .out = StandardOutput(),
                               .err = StandardError(),
                               .callController =
                                   [&pipes](const Context& ctx, const windowsPipeRequest& request) {
                                     return callWindowsController(ctx, pipes, request);
                                   },
                               .defaultOrigin = std::string(kDefaultTalvaneOrigin)};
    return command(words, deps);
  };
}

// The tray companion of the signed-in user, on this session's notification
// area, clipboard and shell.
Result<void> runMenuBar(std::span<const std::string> words) {
  windows::Win32Tray tray;
  windows::Win32Shell shell;
  windows::Win32Clipboard clipboard;
  windows::Win32ProcessLauncher launcher;
  windows::Win32Files files;
  windows::Win32NamedPipes pipes;
  const menuBarDeps deps{.tray = tray,
                         .shell = shell,
                         .clipboard = clipboard,
                         .launcher = launcher,
                         .executablePath = [&files] { return files.ExecutablePath(); },
                         .callController =
                             [&pipes](const Context& ctx, const windowsPipeRequest& request) {
                               return callWindowsController(ctx, pipes, request);
                             },
                         .err = StandardError(),
                         .defaultOrigin = std::string(kDefaultTalvaneOrigin)};
  return runMenuBarCommand(words, deps);
}

// install and uninstall on this machine, reporting on this console.
using lifecycleCommand = Result<void> (*)(std::span<const std::string> words,
                                          const windowsLifecycleDeps& deps);

CommandHandler lifecycleHandler(lifecycleCommand command) {
  return [command](std::span<const std::string> words) -> Result<void> {
    windows::Win32Files files;
    windows::Win32DataProtection protection;
    windows::ConfigStore configs{files, protection};
    windows::Win32ServiceManagerConnector scm;
    windows::Win32Registry registry;
    windows::Win32ProcessIdentity identity;
    windows::Win32SignatureVerifier signatures;
    windows::Win32UninstallRegistration apps;
    windows::Win32Firewall firewall;
    const windowsLifecycleDeps deps{.files = files,
                                    .protection = protection,
                                    .scm = scm,
                                    .registry = registry,
                                    .configs = configs,
                                    .identity = identity,
                                    .signatures = signatures,
                                    .apps = apps,
                                    .firewall = firewall,
                                    .out = StandardOutput(),
                                    .err = StandardError(),
                                    .clock = realLifecycleClock()};
    return command(words, deps);
  };
}

#else

// The roles bound to Windows facilities exist only in talvane.exe.
CommandHandler windowsOnly(std::string word) {
  return [word](std::span<const std::string>) -> Result<void> {
    return Errorf("%s runs only on Windows", word);
  };
}

Result<void> runWindowsTunnelService(std::span<const std::string> words) {
  const std::vector<std::string> list(words.begin(), words.end());
  if (Result<std::string> path = windowsTunnelServiceConfigPath(list); !path) return path.error();
  return Error::New("windows-tunnel-service runs only on Windows");
}

#endif

}  // namespace

CommandHandlers defaultCommandHandlers() {
  CommandHandlers handlers;
  handlers.runWindowsTunnelServiceCommand = runWindowsTunnelService;
#ifdef _WIN32
  handlers.runMeshJoinCommand = meshCommandHandler(runMeshJoinCommand);
  handlers.runMeshLeaveCommand = meshCommandHandler(runMeshLeaveCommand);
  handlers.runMeshTokenCommand = meshCommandHandler(runMeshTokenCommand);
  handlers.runNetworkKeyCommand = meshCommandHandler(runNetworkKeyCommand);
  handlers.runMeshSyncOnceCommand = meshCommandHandler(runMeshSyncOnceCommand);
  handlers.runStatusCommand = meshCommandHandler(runStatusCommand);
  handlers.runWindowsServiceCommand = runWindowsService;
  handlers.runMenuBarCommand = runMenuBar;
  handlers.runInstallCommand = lifecycleHandler(runInstallCommand);
  handlers.runUninstallCommand = lifecycleHandler(runUninstallCommand);
#else
  handlers.runMeshJoinCommand = windowsOnly("join");
  handlers.runMeshLeaveCommand = windowsOnly("leave");
  handlers.runMeshTokenCommand = windowsOnly("mesh-token");
  handlers.runNetworkKeyCommand = windowsOnly("network-key");
  handlers.runMeshSyncOnceCommand = windowsOnly("mesh-sync-once");
  handlers.runStatusCommand = windowsOnly("status");
  handlers.runWindowsServiceCommand = windowsOnly("windows-service");
  handlers.runMenuBarCommand = windowsOnly("menu-bar");
  handlers.runInstallCommand = windowsOnly("install");
  handlers.runUninstallCommand = windowsOnly("uninstall");
#endif
  handlers.runMenuBarByDefault = [menuBar = handlers.runMenuBarCommand] {
    return menuBar(std::span<const std::string>());
  };
  return handlers;
}

}  // namespace tvn::program
