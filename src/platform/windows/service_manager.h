// The Service Control Manager as the tunnel services, the controller service
// and install use it, and the service host that runs a service's main. sim/
// runs each service main on a thread of its own with Windows' state machine;
// win32/ calls the real manager and dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tvn::windows {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;
inline constexpr std::uint32_t kServiceSidTypeNone = 0;
inline constexpr std::uint32_t kServiceSidTypeUnrestricted = 1;
// The account name of the local system account in a service's configuration.
inline constexpr std::string_view kLocalSystemAccount = "LocalSystem";

enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// SERVICE_ACCEPT_* bits.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t controlsAccepted = 0;
  // The Windows exit code; 1066 (service-specific) means serviceExitCode holds it.
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;
  std::uint32_t processId = 0;
};

// What QueryServiceConfig reports and ChangeServiceConfig writes.
struct ServiceConfig {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceDemandStart;
  std::uint32_t errorControl = kServiceErrorNormal;
  // The full command line: the quoted program path and its arguments.
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  // The account the service runs as, "LocalSystem" for the local system
  // account. In ChangeConfig an empty account means "no change", as it does
  // for ChangeServiceConfig; in Create, the local system account.
  std::string serviceStartName;
  std::string displayName;
};

// SC_ACTION: what the manager does when the service fails.
enum class RecoveryActionType : std::uint32_t {
  kNone = 0,
  kRestart = 1,
  kReboot = 2,
  kRunCommand = 3
};
struct RecoveryAction {
  RecoveryActionType type = RecoveryActionType::kNone;
  std::chrono::milliseconds delay{0};
  bool operator==(const RecoveryAction&) const = default;
};
struct RecoveryActions {
  std::chrono::seconds resetPeriod{0};
  std::vector<RecoveryAction> actions;
  bool operator==(const RecoveryActions&) const = default;
};

// An open service. Destroying it closes the handle.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> QueryStatus() = 0;
  virtual Result<ServiceConfig> QueryConfig() = 0;
  // Writes the whole configuration (ChangeServiceConfig with every field).
  virtual Result<void> ChangeConfig(const ServiceConfig& config) = 0;
  // ChangeServiceConfig2 for the settings that live there.
  virtual Result<void> SetDescription(std::string_view description) = 0;
  virtual Result<void> SetDelayedAutoStart(bool delayed) = 0;
  virtual Result<void> SetSidType(std::uint32_t sidType) = 0;
  virtual Result<void> SetRecoveryActions(const RecoveryActions& actions) = 0;
  // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: whether the recovery actions also
  // follow a stop with a non-zero exit code, not only a crash.
  virtual Result<void> SetFailureActionsOnNonCrashFailures(bool enabled) = 0;
  // StartService; 1056 when it already runs.
  virtual Result<void> Start(const std::vector<std::string>& arguments) = 0;
  // ControlService(SERVICE_CONTROL_STOP): the status after the control was
  // delivered; 1062 when the service is not running, 1061 when it cannot
  // accept the control now.
  virtual Result<ServiceStatus> Stop() = 0;
  // DeleteService: marks it for deletion; it goes once every handle is closed
  // and it has stopped. 1072 when it is already marked.
  virtual Result<void> Delete() = 0;
};

// A connection to the local Service Control Manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // 1060 when there is no such service.
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // 1073 when it exists; 1072 when a service of that name is marked for
  // deletion.
  virtual Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                  const ServiceConfig& config) = 0;
  // The names of every Win32 service, in no particular order.
  virtual Result<std::vector<std::string>> List() = 0;
};

// Connects to the manager of this machine.
class ServiceManagerConnector {
 public:
  virtual ~ServiceManagerConnector() = default;
  virtual Result<std::unique_ptr<ServiceManager>> Connect() = 0;
};

// What a running service main sees of the manager: it reports its states and
// receives controls.
enum class ServiceControl : std::uint32_t { kStop = 1, kInterrogate = 4, kShutdown = 5 };

class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  // SetServiceStatus. The checkpoint and wait hint are the host's business.
  virtual Result<void> Report(ServiceState state, std::uint32_t controlsAccepted,
                              std::uint32_t win32ExitCode = 0,
                              std::uint32_t serviceExitCode = 0) = 0;
};

// The body of a service: called with the start arguments and a reporter,
// after the host has reported start pending. `controls` is where the host
// delivers stop, shutdown and interrogate; it is set before the main runs.
// The main returns its exit: 0, or the service-specific exit code; the host
// reports stopped with it.
struct ServiceMain {
  std::function<void(ServiceControl)> onControl;
  std::function<std::uint32_t(const std::vector<std::string>& arguments,
                              ServiceStatusReporter& reporter)>
      run;
};

// Runs one service in this process (StartServiceCtrlDispatcher with one
// entry) and returns when it has stopped. The main's factory is called on the
// service's thread, once the manager has started it.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual Result<void> Run(std::string_view serviceName, std::function<ServiceMain()> makeMain) = 0;
};

}  // namespace tvn::windows
