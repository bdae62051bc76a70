// uninstall: the services, the tray registration, optionally the protected
// state and tunnel configurations, then the installed files; whatever is
// already gone counts as removed, so it can be run again.
#include <algorithm>
#include <set>
#include <string>

#include "base/flags.h"
#include "base/format.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "platform/windows/path.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

bool isMissing(const Error& err) {
  return windows::HasWindowsCode(err, windows::kErrorFileNotFound) ||
         windows::HasWindowsCode(err, windows::kErrorPathNotFound);
}

// The tunnel configurations of this client and of the deleted services, then
// the whole state root.
Result<void> removeProtectedState(const windowsLifecycleDeps& deps,
                                  const std::vector<std::string>& deletedTunnels,
                                  const std::string& stateRoot) {
  Result<std::vector<std::string>> stored = deps.configs.List();
  if (!stored) return Errorf("listing protected WireGuard configs: %w", stored.error());
  std::set<std::string> names;
  for (const std::string& name : deletedTunnels) {
    if (isManagedWindowsTunnelName(name)) names.insert(name);
  }
  for (const std::string& name : *stored) {
    if (isManagedWindowsTunnelName(name)) names.insert(name);
  }
  for (const std::string& name : names) {
    if (Result<void> deleted = deps.configs.Delete(name);
        !deleted && !windows::IsConfigNotFound(deleted.error())) {
      return Errorf("removing protected WireGuard config %s: %w", name, deleted.error());
    }
  }
  if (Result<void> removed = deps.files.RemoveTree(stateRoot); !removed) {
    return Errorf("removing protected Windows state: %w", removed.error());
  }
  // The vendor folder goes too once nothing else is left in it.
  const std::string vendor = windows::path::Dir(stateRoot);
  if (Result<void> removed = deps.files.RemoveEmptyDirectory(vendor);
      !removed && !isMissing(removed.error()) &&
      !windows::HasWindowsCode(removed.error(), windows::kErrorDirNotEmpty)) {
    return Errorf("removing protected Windows state: %w", removed.error());
  }
  return {};
}

// Stops and deletes the controller and this client's tunnel services; the
// deleted tunnels' names.
Result<std::vector<std::string>> removeServices(windows::ServiceManager& manager,
                                                const lifecycleDeadline& deadline) {
  if (Result<void> stopped = stopWindowsServiceByName(manager, kControllerServiceName, deadline);
      !stopped) {
    return stopped.error();
  }
  if (Result<void> stopped = stopManagedWindowsTunnels(manager, deadline); !stopped) {
    return stopped.error();
  }
  if (Result<void> deleted = deleteWindowsServiceByName(manager, kControllerServiceName, deadline);
      !deleted) {
    return deleted.error();
  }
  return deleteManagedWindowsTunnelServices(manager, deadline);
}

// Whether `name` is one of the logs this client writes in its state folder:
// the controller's and each of its tunnels', each with its previous file.
bool isWindowsClientLogName(std::string_view name) {
  for (const std::string_view suffix : {std::string_view(".log"), std::string_view(".log.1")}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    if (stem == kControllerLogStem || isManagedWindowsTunnelName(stem)) return true;
  }
  return false;
}

// Deletes the logs of the controller and of the tunnels, and their previous
// files; nothing else in the state folder, which the caller has checked.
Result<void> removeWindowsLogs(windows::Files& files, const std::string& stateRoot) {
  Result<std::vector<std::string>> names = files.ListDirectory(stateRoot);
  if (!names) {
    if (isMissing(names.error())) return {};
    return Errorf("removing Windows controller log: %w", names.error());
  }
  for (const std::string& name : *names) {
    if (!isWindowsClientLogName(name)) continue;
    const std::string log = windows::path::Join(stateRoot, name);
    if (Result<void> deleted = files.DeleteFile(log); !deleted && !isMissing(deleted.error())) {
      return Errorf("removing Windows controller log: %w", deleted.error());
    }
  }
  return {};
}

}  // namespace

Result<void> uninstallWindowsClient(const windowsLifecycleDeps& deps,
                                    const uninstallOptions& options) {
  windows::Files& files = deps.files;
  Result<windowsLifecyclePaths> found = defaultWindowsLifecyclePaths(files);
  if (!found) return found.error();
  const windowsLifecyclePaths& paths = *found;
  const lifecycleDeadline deadline{deps.clock, deps.clock.now() + kUninstallTimeLimit};
  if (Result<void> valid = validateWindowsLifecyclePaths(paths); !valid) return valid;
  // Nothing is deleted through a folder that a user owns or that leads
  // elsewhere.
  if (Result<void> trusted = checkWindowsInstallationFolders(files, paths); !trusted) {
    return trusted;
  }

  Result<std::unique_ptr<windows::ServiceManager>> connected = deps.scm.Connect();
  if (!connected) {
    return Errorf("connecting to Windows Service Control Manager: %w", connected.error());
  }
  windows::ServiceManager& manager = **connected;
  // What runs now is started again should the services' removal fail, so
  // that a failed uninstall does not leave the machine off its meshes.
  Result<std::vector<std::string>> running = runningWindowsServices(manager);
  if (!running) return running.error();
  Result<std::vector<std::string>> tunnels = removeServices(manager, deadline);
  if (!tunnels) return startAgainAfterFailure(manager, *running, deps.clock, tunnels.error());
  if (Result<void> removed = removeWindowsTrayAutostart(deps.registry); !removed) return removed;
  if (Result<void> removed = unregisterWindowsClient(deps); !removed) return removed;

  if (options.removeConfig) {
    if (Result<void> removed = removeProtectedState(deps, *tunnels, paths.stateRoot); !removed) {
      return removed;
    }
  } else {
    deps.out.Write(
        Format("Keeping %s and protected WireGuard configs. Use -remove-config to delete them.\n",
               paths.stateRoot));
    if (options.removeLogs) {
      if (Result<void> removed = removeWindowsLogs(files, paths.stateRoot); !removed)
        return removed;
    }
  }

  bool scheduled = false;
  for (const std::string& installed : {paths.library, paths.executable}) {
    Result<bool> removed = removeWindowsFile(files, installed);
    if (!removed) return removed.error();
    scheduled = scheduled || *removed;
  }
  const std::string directory = windows::path::Dir(paths.executable);
  if (Result<void> removed = files.RemoveEmptyDirectory(directory);
      !removed && !isMissing(removed.error()) &&
      !windows::HasWindowsCode(removed.error(), windows::kErrorDirNotEmpty)) {
    return Errorf("removing Windows installation directory: %w", removed.error());
  }
  deps.out.Write(scheduled ? "Uninstallation completed; Windows will remove locked program files "
                             "at the next reboot.\n"
                           : "Uninstallation completed.\n");
  return {};
}

Result<void> runUninstallCommand(std::span<const std::string> words,
                                 const windowsLifecycleDeps& deps) {
  uninstallOptions options;
  FlagSet flags("uninstall", deps.err);
  flags.Bool("remove-config", &options.removeConfig, false,
             "remove protected enrollments, checkpoints, and WireGuard configs");
  flags.Bool("remove-logs", &options.removeLogs, false, "remove the Windows controller log");
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed;
  if (!flags.Args().empty()) return Error::New("uninstall does not accept positional arguments");
  if (Result<bool> elevated = deps.identity.IsElevated(); !elevated || !*elevated) {
    return Error::New("uninstall must be run from an Administrator PowerShell or Terminal");
  }
  return uninstallWindowsClient(deps, options);
}

}  // namespace tvn::program
