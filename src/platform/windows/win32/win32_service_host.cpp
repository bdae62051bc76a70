// clang-format off
#include "platform/windows/win32/win32_handles.h"
// clang-format on

#include "platform/windows/win32/win32_service_host.h"

#include <winsvc.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// How long the manager is told to wait between checkpoints of a pending
// state.
constexpr DWORD kWaitHintMs = 5000;

// One run of the dispatcher: what its service main and control handler share.
struct HostRun {
  // Kept alive for the whole run: the service table and RegisterServiceCtrlHandlerExW both receive
  // pointers to this string.
  std::wstring name;
  std::function<ServiceMain()> makeMain;
  // Guards status and onControl. The control handler and the service main run on different threads
  // and both report status.
  std::mutex mu;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS status{};
  std::function<void(ServiceControl)> onControl;
  // Set by HostServiceMain when registering or reporting fails. Run reads it after the dispatcher
  // returns.
  std::optional<Error> failure;
};

// The dispatcher's service main has no context argument: the run in progress.
std::atomic<HostRun*> gCurrentRun{nullptr};

// mu held.
Result<void> SetStatusLocked(HostRun& run, ServiceState state, DWORD accepted, DWORD win32Exit,
                             DWORD serviceExit) {
  run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  run.status.dwCurrentState = static_cast<DWORD>(state);
  // A stopped service is reported as accepting no controls, whatever the caller passed.
  run.status.dwControlsAccepted = state == ServiceState::kStopped ? 0 : accepted;
  run.status.dwWin32ExitCode = win32Exit;
  run.status.dwServiceSpecificExitCode = serviceExit;
  const bool pending =
      state == ServiceState::kStartPending || state == ServiceState::kStopPending ||
      state == ServiceState::kContinuePending || state == ServiceState::kPausePending;
  // Each pending report raises the checkpoint by one so the manager sees progress, and a settled
  // state resets it. For example, StartPending gives 1, then StopPending gives 2, then Stopped
  // gives 0.
  run.status.dwCheckPoint = pending ? run.status.dwCheckPoint + 1 : 0;
  run.status.dwWaitHint = pending ? kWaitHintMs : 0;
  // The struct already holds the new values even when the call fails, so the next pending report
  // still counts on from them.
  if (!SetServiceStatus(run.statusHandle, &run.status)) {
    const DWORD code = GetLastError();
    return Errorf("set service status: %w", WindowsError(code));
  }
  return {};
}

// Handed to the service's run function. Each Report takes mu, so it cannot interleave with the
// handler's stop-pending report.
class Win32StatusReporter : public ServiceStatusReporter {
 public:
  explicit Win32StatusReporter(HostRun& run) : run_(run) {}
  Result<void> Report(ServiceState state, std::uint32_t controlsAccepted,
                      std::uint32_t win32ExitCode, std::uint32_t serviceExitCode) override {
    std::lock_guard lock(run_.mu);
    return SetStatusLocked(run_, state, controlsAccepted, win32ExitCode, serviceExitCode);
  }

 private:
  HostRun& run_;
};

// The dispatcher calls this with the HostRun given at registration as context. Stop and shutdown
// are first reported as StopPending, interrogate is only forwarded, and any other control is
// refused.
DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void* context) {
  auto& run = *static_cast<HostRun*>(context);
  std::optional<ServiceControl> delivered;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      delivered = ServiceControl::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      delivered = ServiceControl::kShutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      delivered = ServiceControl::kInterrogate;
      break;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  std::function<void(ServiceControl)> onControl;
  {
    std::lock_guard lock(run.mu);
    if (*delivered != ServiceControl::kInterrogate) {
      // Stopping from here on: a second stop finds it pending. A failure to
      // report leaves the manager with the last status; the main still stops.
      SetStatusLocked(run, ServiceState::kStopPending, 0, NO_ERROR, 0).IgnoreError();
    }
    // The callback is copied under the lock and called outside it. That way it can call Report,
    // which takes mu, without deadlocking.
    onControl = run.onControl;
  }
  if (onControl) onControl(*delivered);
  return NO_ERROR;
}

void WINAPI HostServiceMain(DWORD argc, LPWSTR* argv) {
  // Null when no Run is in progress; the main then returns without registering anything.
  HostRun* const current = gCurrentRun.load();
  if (current == nullptr) return;
  HostRun& run = *current;
  // Set before any SetStatusLocked call, since every report goes through this handle.
  run.statusHandle = RegisterServiceCtrlHandlerExW(run.name.c_str(), ControlHandler, &run);
  if (run.statusHandle == nullptr) {
    const DWORD code = GetLastError();
    run.failure = Errorf("register the service control handler: %w", WindowsError(code));
    return;
  }
  {
    std::lock_guard lock(run.mu);
    // StartPending with no controls accepted. The run function reports Running itself once it is
    // ready.
    if (auto reported = SetStatusLocked(run, ServiceState::kStartPending, 0, NO_ERROR, 0);
        !reported) {
      run.failure = reported.error();
      return;
    }
  }
  // The main is built only after StartPending is reported. A control arriving before the next
  // block still gets StopPending, but no callback.
  ServiceMain main = run.makeMain();
  {
    std::lock_guard lock(run.mu);
    run.onControl = main.onControl;
  }
  // argv[0] is the service name; the rest are the start arguments.
  std::vector<std::string> arguments;
  for (DWORD i = 1; i < argc; ++i)
    arguments.push_back(Utf8FromWide(argv[i]));
  Win32StatusReporter reporter(run);
  // A ServiceMain without a run function stops at once with exit 0.
  const std::uint32_t exit = main.run ? main.run(arguments, reporter) : 0;
  std::lock_guard lock(run.mu);
  // Cleared under the lock before Stopped is reported, so a late control no longer reaches the
  // finished main.
  run.onControl = nullptr;
  // A nonzero exit is reported as a service-specific error carrying that exit. For example, exit 3
  // gives kErrorServiceSpecificError with serviceExit 3; exit 0 gives NO_ERROR with 0.
  const DWORD win32Exit = exit != 0 ? kErrorServiceSpecificError : NO_ERROR;
  if (auto reported = SetStatusLocked(run, ServiceState::kStopped, 0, win32Exit, exit); !reported) {
    run.failure = reported.error();
  }
}

}  // namespace

// Blocks inside StartServiceCtrlDispatcherW until the service stops. The HostRun lives on this
// stack and is published through gCurrentRun for that time.
Result<void> Win32ServiceHost::Run(std::string_view serviceName,
                                   std::function<ServiceMain()> makeMain) {
  HostRun run;
  run.name = WideFromUtf8(serviceName);
  run.makeMain = std::move(makeMain);
  HostRun* expected = nullptr;
  // The exchange succeeds only while no run is published, so a concurrent second Run fails before
  // touching the dispatcher.
  if (!gCurrentRun.compare_exchange_strong(expected, &run)) {
    return Errorf("run service %q: %w", serviceName, WindowsError(kErrorServiceAlreadyRunning));
  }
  // The table ends with a null entry, and the entry needs a non-const pointer into the name.
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), HostServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  // The last error is captured straight after the call.
  const DWORD code = dispatched ? NO_ERROR : GetLastError();
  // Cleared on both paths so that a later Run can publish its own run.
  gCurrentRun.store(nullptr);
  if (!dispatched) {
    return Errorf("run service %q: start the dispatcher: %w", serviceName, WindowsError(code));
  }
  // Even when the dispatcher succeeds, a failure inside the service main is still returned here.
  if (run.failure) return Errorf("run service %q: %w", serviceName, *run.failure);
  return {};
}

}  // namespace tvn::windows
