// The controller service and this client's tunnel services as install and
// uninstall handle them: created or rewritten, started, stopped, deleted,
// each wait bounded by the command's time limit.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "cmd/talvane/lifecycle/windows_lifecycle.h"
#include "platform/windows/command_line.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {

using windows::ServiceState;

// A steady clock, so deadlines do not move when the system time is changed. Sleep blocks the
// calling thread. Deadlines carry their own clock, so another clock can be passed in place of this
// one.
lifecycleClock realLifecycleClock() {
  return lifecycleClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// An own-process service that starts automatically. It runs the executable with the single
// argument "windows-service", under the account named by kLocalSystemAccount. Nsi and TcpIp are
// listed as dependencies, so the manager starts them first.
windows::ServiceConfig windowsControllerServiceConfig(std::string_view executable) {
  return windows::ServiceConfig{
      .serviceType = windows::kServiceWin32OwnProcess,
      .startType = windows::kServiceAutoStart,
      .errorControl = windows::kServiceErrorNormal,
      .binaryPathName =
          windows::ComposeCommandLine(executable, std::vector<std::string>{"windows-service"}),
      .loadOrderGroup = "",
      .dependencies = {"Nsi", "TcpIp"},
      // Named, not left empty: an empty account would keep one that an
      // administrator changed.
      .serviceStartName = std::string(windows::kLocalSystemAccount),
      .displayName = std::string(kControllerServiceDisplayName),
  };
}

windows::RecoveryActions windowsControllerRecoveryActions() {
  using windows::RecoveryAction;
  using windows::RecoveryActionType;
  // The first three failures restart the service after 5, 30 and 120 seconds. The failure count
  // resets after 86400 seconds (one day) without a failure.
  return windows::RecoveryActions{
      .resetPeriod = std::chrono::seconds(86400),
      .actions = {RecoveryAction{RecoveryActionType::kRestart, std::chrono::seconds(5)},
                  RecoveryAction{RecoveryActionType::kRestart, std::chrono::seconds(30)},
                  RecoveryAction{RecoveryActionType::kRestart, std::chrono::seconds(120)}},
  };
}

namespace {

// Every setting of the controller service, written again whole.
Result<void> updateControllerConfig(windows::Service& service, std::string_view executable) {
  // ChangeConfig comes first. Each later setting is written only if the one before it succeeded,
  // and the first failure is returned unchanged.
  if (Result<void> changed = service.ChangeConfig(windowsControllerServiceConfig(executable));
      !changed) {
    return changed;
  }
  if (Result<void> described = service.SetDescription(kControllerServiceDescription); !described) {
    return described;
  }
  if (Result<void> delayed = service.SetDelayedAutoStart(true); !delayed) return delayed;
  return service.SetSidType(windows::kServiceSidTypeUnrestricted);
}

}  // namespace

Result<std::unique_ptr<windows::Service>> ensureWindowsControllerService(
    windows::ServiceManager& manager, std::string_view executable) {
  // Only a service that does not exist is created. Any other failure to open it, such as denied
  // access, ends the install.
  Result<std::unique_ptr<windows::Service>> opened = manager.Open(kControllerServiceName);
  if (!opened) {
    if (!windows::HasWindowsCode(opened.error(), windows::kErrorServiceDoesNotExist)) {
      return Errorf("installing Windows controller service: %w", opened.error());
    }
    opened = manager.Create(kControllerServiceName, windowsControllerServiceConfig(executable));
    if (!opened) return Errorf("installing Windows controller service: %w", opened.error());
  }
  // The handle closes with the pointer on every failure below.
  std::unique_ptr<windows::Service> service = std::move(*opened);
  // A newly created service is configured as well, so a new service and one left by an earlier
  // install end with the same settings, recovery included.
  if (Result<void> updated = updateControllerConfig(*service, executable); !updated) {
    return Errorf("configuring Windows controller service: %w", updated.error());
  }
  if (Result<void> recovery = service->SetRecoveryActions(windowsControllerRecoveryActions());
      !recovery) {
    return Errorf("configuring Windows controller recovery: %w", recovery.error());
  }
  // The controller's own failures end in a service-specific exit code rather
  // than a crash; without this flag the manager would not restart it then.
  if (Result<void> flagged = service->SetFailureActionsOnNonCrashFailures(true); !flagged) {
    return Errorf("configuring Windows controller recovery: %w", flagged.error());
  }
  return service;
}

Result<void> waitForWindowsServiceState(windows::Service& service, ServiceState target,
                                        const lifecycleDeadline& deadline) {
  // Polls until the target state is reached. The state is checked before the deadline, so a
  // service already in that state succeeds even after the deadline has passed.
  for (;;) {
    Result<windows::ServiceStatus> status = service.QueryStatus();
    if (!status) return status.error();
    if (status->state == target) return {};
    // A stopped service will not reach running by itself, so waiting for running fails at once.
    // Waiting for stopped has no such shortcut.
    if (target == ServiceState::kRunning && status->state == ServiceState::kStopped) {
      return Error::New("service stopped before reaching running state");
    }
    const auto now = deadline.clock.now();
    if (now >= deadline.at) return kErrDeadlineExceeded;
    // Each sleep is the shorter of the poll interval and the time left, rounded up to whole
    // milliseconds. With 40.3 ms left and a longer interval, it sleeps 41 ms, and the next pass
    // finds the deadline reached.
    deadline.clock.sleep(std::min<std::chrono::milliseconds>(
        kServiceStatePoll, std::chrono::ceil<std::chrono::milliseconds>(deadline.at - now)));
  }
}

Result<void> startWindowsService(windows::Service& service, const lifecycleDeadline& deadline) {
  // A running service needs no start, and a stopped one is started with no arguments. Any other
  // state is only waited on, so a service in stop pending reaches stopped and the wait fails.
  Result<windows::ServiceStatus> status = service.QueryStatus();
  if (!status) return status.error();
  if (status->state == ServiceState::kRunning) return {};
  if (status->state == ServiceState::kStopped) {
    if (Result<void> started = service.Start({}); !started) return started;
  }
  return waitForWindowsServiceState(service, ServiceState::kRunning, deadline);
}

Result<void> stopWindowsService(windows::Service& service, const lifecycleDeadline& deadline) {
  Result<windows::ServiceStatus> status = service.QueryStatus();
  if (!status) return status.error();
  if (status->state == ServiceState::kStopped) return {};
  // A service that is already stopping gets no second stop control; it is only waited on.
  if (status->state != ServiceState::kStopPending) {
    Result<windows::ServiceStatus> stopped = service.Stop();
    // ERROR_SERVICE_NOT_ACTIVE means the service stopped between the query and the control, which
    // is the wanted result.
    if (!stopped && !windows::HasWindowsCode(stopped.error(), windows::kErrorServiceNotActive)) {
      return stopped.error();
    }
  }
  return waitForWindowsServiceState(service, ServiceState::kStopped, deadline);
}

namespace {

// The open service, or nullptr when there is none of that name.
Result<std::unique_ptr<windows::Service>> openIfPresent(windows::ServiceManager& manager,
                                                        std::string_view name) {
  Result<std::unique_ptr<windows::Service>> opened = manager.Open(name);
  // A null pointer with no error marks a service that does not exist, so callers must check both.
  if (opened) return opened;
  if (windows::HasWindowsCode(opened.error(), windows::kErrorServiceDoesNotExist)) {
    return std::unique_ptr<windows::Service>();
  }
  return Errorf("opening Windows service %s: %w", name, opened.error());
}

}  // namespace

namespace {

// Opens the service by name and stops it; no service (and no error) when
// there is none by that name.
Result<std::unique_ptr<windows::Service>> openAndStop(windows::ServiceManager& manager,
                                                      std::string_view name,
                                                      const lifecycleDeadline& deadline) {
  Result<std::unique_ptr<windows::Service>> service = openIfPresent(manager, name);
  // An error and a missing service are both passed on unchanged.
  if (!service || !*service) return service;
  if (Result<void> stopped = stopWindowsService(**service, deadline); !stopped) {
    return Errorf("stopping Windows service %s: %w", name, stopped.error());
  }
  return service;
}

}  // namespace

Result<void> stopWindowsServiceByName(windows::ServiceManager& manager, std::string_view name,
                                      const lifecycleDeadline& deadline) {
  Result<std::unique_ptr<windows::Service>> service = openAndStop(manager, name, deadline);
  // The handle is dropped here and closes with the pointer; only the stop's outcome is returned.
  if (!service) return service.error();
  return {};
}

Result<void> deleteWindowsServiceByName(windows::ServiceManager& manager, std::string_view name,
                                        const lifecycleDeadline& deadline) {
  Result<std::unique_ptr<windows::Service>> service = openAndStop(manager, name, deadline);
  if (!service) return service.error();
  if (!*service) return {};
  // A service already marked for deletion counts as deleted, so uninstall can run again while an
  // earlier delete is still pending.
  if (Result<void> deleted = (*service)->Delete();
      !deleted &&
      !windows::HasWindowsCode(deleted.error(), windows::kErrorServiceMarkedForDelete)) {
    return Errorf("deleting Windows service %s: %w", name, deleted.error());
  }
  return {};
}

bool isManagedWindowsTunnelName(std::string_view name) {
  constexpr std::size_t kDigits = 10;
  // The part after the prefix must be exactly 10 lowercase hex characters: prefix + "0a1b2c3d4e"
  // passes, while "0A1B2C3D4E" or nine characters do not.
  if (!name.starts_with(kManagedTunnelConfigPrefix)) return false;
  const std::string_view digits = name.substr(kManagedTunnelConfigPrefix.size());
  return digits.size() == kDigits && std::ranges::all_of(digits, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::vector<std::string>> managedWindowsTunnelServices(windows::ServiceManager& manager) {
  Result<std::vector<std::string>> names = manager.List();
  if (!names) return Errorf("listing Windows services: %w", names.error());
  std::vector<std::string> managed;
  for (std::string& name : *names) {
    if (name.starts_with(kTunnelServicePrefix) &&
        isManagedWindowsTunnelName(std::string_view(name).substr(kTunnelServicePrefix.size()))) {
      managed.push_back(std::move(name));
    }
  }
  // Sorted so that tunnels are stopped and deleted in the same order on every run.
  std::ranges::sort(managed);
  return managed;
}

Result<void> stopManagedWindowsTunnels(windows::ServiceManager& manager,
                                       const lifecycleDeadline& deadline) {
  Result<std::vector<std::string>> names = managedWindowsTunnelServices(manager);
  if (!names) return names.error();
  // All tunnels share one deadline. The first failure ends the loop and leaves the later tunnels
  // running.
  for (const std::string& name : *names) {
    if (Result<void> stopped = stopWindowsServiceByName(manager, name, deadline); !stopped) {
      return stopped;
    }
  }
  return {};
}

Result<std::vector<std::string>> runningWindowsServices(windows::ServiceManager& manager) {
  Result<std::vector<std::string>> names = managedWindowsTunnelServices(manager);
  if (!names) return names.error();
  // The controller is checked last, after the tunnels. Services that do not exist are skipped, and
  // any state other than stopped counts as running, pending states included.
  names->emplace_back(kControllerServiceName);
  std::vector<std::string> running;
  for (std::string& name : *names) {
    Result<std::unique_ptr<windows::Service>> service = openIfPresent(manager, name);
    if (!service) return service.error();
    if (!*service) continue;
    Result<windows::ServiceStatus> status = (*service)->QueryStatus();
    if (!status) return Errorf("querying Windows service %s: %w", name, status.error());
    if (status->state != ServiceState::kStopped) running.push_back(std::move(name));
  }
  return running;
}

Error startAgainAfterFailure(windows::ServiceManager& manager,
                             const std::vector<std::string>& services, const lifecycleClock& clock,
                             const Error& failure) {
  // With nothing to start again, the failure is returned unchanged.
  if (services.empty()) return failure;
  // A fresh deadline, kRestartTimeLimit from now, so a failure that used up the install's time
  // still leaves time to restart services.
  const lifecycleDeadline deadline{clock, clock.now() + kRestartTimeLimit};
  std::vector<Error> failed;
  std::string names;
  // Every service is tried even after one fails. The names list collects all of them, so for "A"
  // and "B" it reads "A, B".
  for (const std::string& name : services) {
    names += (names.empty() ? "" : ", ") + name;
    Result<std::unique_ptr<windows::Service>> service = openIfPresent(manager, name);
    Result<void> started = !service    ? Result<void>(service.error())
                           : !*service ? Result<void>(Error::New("the service is gone"))
                                       : startWindowsService(**service, deadline);
    if (!started)
      failed.push_back(Errorf("starting Windows service %s: %w", name, started.error()));
  }
  // The result always wraps the original failure and adds either the list of services started
  // again or every start failure joined.
  if (failed.empty()) {
    return Errorf("%w; started again what was running before: %s", failure, names);
  }
  return Errorf("%w; starting again what was running before failed: %w", failure,
                Join(std::move(failed)).error());
}

Result<std::vector<std::string>> deleteManagedWindowsTunnelServices(
    windows::ServiceManager& manager, const lifecycleDeadline& deadline) {
  Result<std::vector<std::string>> names = managedWindowsTunnelServices(manager);
  if (!names) return names.error();
  std::vector<std::string> tunnels;
  for (const std::string& name : *names) {
    // The first failed deletion ends the loop; the deletions before it stay done.
    if (Result<void> deleted = deleteWindowsServiceByName(manager, name, deadline); !deleted) {
      return deleted.error();
    }
    // Each tunnel's name is returned without the service prefix.
    tunnels.push_back(name.substr(kTunnelServicePrefix.size()));
  }
  return tunnels;
}

}  // namespace tvn::program
