// install: the files, the state directory, the controller service, the tray
// registration and the start, in that order; every step can be run again.
#include <optional>
#include <string>

#include "base/flags.h"
#include "base/format.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "platform/windows/path.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {

namespace {

// The steps of install from the stop of the services on: the files, the
// controller service, the tray registration and the start.
Result<void> installStopped(const windowsLifecycleDeps& deps, const installOptions& options,
                            const windowsLifecyclePaths& paths, const std::string& library,
                            const std::optional<Sha256Digest>& expected,
                            windows::ServiceManager& manager, const lifecycleDeadline& deadline) {
  windows::Files& files = deps.files;
  if (Result<void> stopped = stopWindowsServiceByName(manager, kControllerServiceName, deadline);
      !stopped) {
    return stopped;
  }
  if (Result<void> stopped = stopManagedWindowsTunnels(manager, deadline); !stopped) {
    return stopped;
  }

  if (!sameWindowsPath(options.binary, paths.executable)) {
    if (Result<void> copied = copyWindowsFileAtomic(files, options.binary, paths.executable,
                                                    kMaxExecutableSourceBytes);
        !copied) {
      return Errorf("installing Windows client executable: %w", copied.error());
    }
  }
  if (!sameWindowsPath(library, paths.library)) {
    const installCheck trusted = [&](std::string_view temporary,
                                     const Sha256Digest& written) -> Result<void> {
      if (Result<void> valid = validateWireGuardDLL(files, temporary); !valid) return valid;
      Result<void> verified =
          expected ? (written == *expected ? Result<void>{} : Error::New("SHA-256 mismatch"))
                   : verifyWireGuardDLLTrust(files, deps.signatures, temporary, std::nullopt);
      if (!verified) return Errorf("verifying wireguard.dll: %w", verified.error());
      return {};
    };
    if (Result<void> copied =
            copyWindowsFileAtomic(files, library, paths.library, kMaxWireGuardDLLBytes, trusted);
        !copied) {
      return Errorf("installing wireguard.dll: %w", copied.error());
    }
  }
  if (Result<void> valid = validateWireGuardDLL(files, paths.library); !valid) return valid;
  // An uninstall before this install may have scheduled the installed files
  // for deletion at the next reboot, by their paths: the files now there are
  // taken off that list, or the reboot would delete them.
  for (const std::string& installed : {paths.executable, paths.library}) {
    if (Result<void> kept = files.CancelAtReboot(installed); !kept) {
      return Errorf("keeping installed file past the next reboot: %w", kept.error());
    }
  }
  if (Result<void> registered = registerWindowsClient(deps, paths); !registered) return registered;

  Result<std::unique_ptr<windows::Service>> service =
      ensureWindowsControllerService(manager, paths.executable);
  if (!service) return service.error();

  const bool tray = !options.noTrayAutostart;
  if (tray) {
    if (Result<void> set = setWindowsTrayAutostart(deps.registry, paths.executable); !set) {
      return set;
    }
  } else if (Result<void> removed = removeWindowsTrayAutostart(deps.registry); !removed) {
    return removed;
  }

  if (options.start) {
    if (Result<void> started = startWindowsService(**service, deadline); !started) {
      return Errorf("starting Windows controller service: %w", started.error());
    }
  }
  return {};
}

}  // namespace

Result<void> installWindowsClient(const windowsLifecycleDeps& deps, const installOptions& options) {
  windows::Files& files = deps.files;
  Result<windowsLifecyclePaths> found = defaultWindowsLifecyclePaths(files);
  if (!found) return found.error();
  const windowsLifecyclePaths& paths = *found;
  const lifecycleDeadline deadline{deps.clock, deps.clock.now() + kInstallTimeLimit};
  if (Result<void> valid = validateWindowsLifecyclePaths(paths); !valid) return valid;

  if (Result<void> valid =
          validateWindowsInstallSource(files, options.binary, kMaxExecutableSourceBytes);
      !valid) {
    return Errorf("validating Windows client executable: %w", valid.error());
  }
  // The installed library named as the source is checked where it lies; it
  // is not copied onto itself below.
  const std::string library = windows::path::Clean(options.wireGuardDLL);
  if (Result<void> valid = validateWireGuardDLL(files, library); !valid) return valid;
  Result<std::optional<Sha256Digest>> expected = parseExpectedSHA256(options.wireGuardDLLSHA256);
  if (!expected) return Errorf("verifying wireguard.dll: %w", expected.error());
  // Checked here so that a wrong library changes nothing, and again on the
  // copy that is installed (below), since the source may change meanwhile.
  if (Result<void> verified = verifyWireGuardDLLTrust(files, deps.signatures, library, *expected);
      !verified) {
    return Errorf("verifying wireguard.dll: %w", verified.error());
  }

  const std::string directory = windows::path::Dir(paths.executable);
  if (Result<void> made = ensureWindowsProgramDirectory(files, directory); !made) return made;
  if (Result<std::shared_ptr<windowsstate::Store>> store =
          windowsstate::New(files, deps.protection, paths.stateRoot);
      !store) {
    return store.error();
  }

  Result<std::unique_ptr<windows::ServiceManager>> manager = deps.scm.Connect();
  if (!manager) {
    return Errorf("connecting to Windows Service Control Manager: %w", manager.error());
  }
  // What runs now is started again should anything below fail, so that a
  // failed install does not leave the machine off its meshes.
  Result<std::vector<std::string>> running = runningWindowsServices(**manager);
  if (!running) return running.error();
  if (Result<void> done =
          installStopped(deps, options, paths, library, *expected, **manager, deadline);
      !done) {
    return startAgainAfterFailure(**manager, *running, deps.clock, done.error());
  }
  deps.out.Write(Format("Windows mesh client installed at %s.\n", paths.executable));
  if (!options.noTrayAutostart)
    deps.out.Write("The tray companion will start at the current user's next sign-in.\n");
  return {};
}

Result<void> runInstallCommand(std::span<const std::string> words,
                               const windowsLifecycleDeps& deps) {
  installOptions options;
  FlagSet flags("install", deps.err);
  flags.String("binary", &options.binary, "",
               "local Windows client executable (defaults to this executable)");
  flags.String("wireguard-dll", &options.wireGuardDLL, "",
               "official architecture-matched WireGuardNT wireguard.dll");
  flags.String("wireguard-dll-sha256", &options.wireGuardDLLSHA256, "",
               "optional expected SHA-256 for wireguard.dll");
  flags.Bool("start", &options.start, true,
             "start the Windows controller service after installing");
  flags.Bool("no-tray-autostart", &options.noTrayAutostart, false,
             "do not start the tray companion at the current user's next sign-in");
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed;
  if (!flags.Args().empty()) return Error::New("install does not accept positional arguments");
  if (Result<bool> elevated = deps.identity.IsElevated(); !elevated || !*elevated) {
    return Error::New("install must be run from an Administrator PowerShell or Terminal");
  }
  if (options.binary.empty()) {
    Result<std::string> self = deps.files.ExecutablePath();
    if (!self) return Errorf("locating current executable: %w", self.error());
    options.binary = std::move(*self);
  }
  if (options.wireGuardDLL.empty()) {
    options.wireGuardDLL = windows::path::Join(windows::path::Dir(options.binary), "wireguard.dll");
  }
  return installWindowsClient(deps, options);
}

}  // namespace tvn::program
