// The Service Control Manager of a simulated machine: services in memory, in
// one SimServiceManagerState shared by every user of the machine. Starting a
// service runs the program its command line names on a thread of its own,
// with Windows' state machine: start pending until the main reports running;
// a stop control makes it stop pending; it is stopped when the main returns,
// with the main's exit code (1066 and the service-specific code when it is not
// zero). Which program a command line names is the test's business: it
// registers a resolver on the state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/service_manager.h"

namespace tvn::windows {

// Operations whose next call a test can make fail.
enum class SimServiceOperation {
  kConnect,
  kOpen,
  kCreate,
  kList,
  kQueryStatus,
  kQueryConfig,
  kChangeConfig,
  kChangeConfig2,
  kStart,
  kStop,
  kDelete,
};

// The settings that ChangeServiceConfig2 writes.
struct SimServiceSettings {
  std::string description;
  bool delayedAutoStart = false;
  std::uint32_t sidType = kServiceSidTypeNone;
  RecoveryActions recoveryActions;
  bool failureActionsOnNonCrashFailures = false;
};

// Everything the manager knows of one service, as tests read it.
struct SimServiceRecord {
  std::string name;
  ServiceConfig config;
  SimServiceSettings settings;
  ServiceStatus status;
  bool markedForDelete = false;
  int openHandles = 0;
  // Every control delivered to the service's mains, in order.
  std::vector<ServiceControl> controls;
};

class SimServiceManagerState {
 public:
  // The program a service's command line runs; nullopt when it cannot start
  // (the process starts but never reaches the dispatcher, so Start fails
  // with 1053 once the start timeout has passed).
  using ProgramResolver = std::function<std::optional<ServiceMain>(const std::string& serviceName,
                                                                   const ServiceConfig& config)>;

  SimServiceManagerState() = default;
  SimServiceManagerState(const SimServiceManagerState&) = delete;
  SimServiceManagerState& operator=(const SimServiceManagerState&) = delete;
  // Sends stop to every running service that accepts it and waits for every
  // main to return.
  ~SimServiceManagerState();

  // --- What tests set up.
  void SetProgramResolver(ProgramResolver resolver);
  // How long Start waits for a program that cannot start (Windows waits 30 s).
  void SetStartTimeout(std::chrono::milliseconds timeout);
  // The next call of `operation` fails with WindowsError(code) and changes
  // nothing. Calls queue up.
  void FailNext(SimServiceOperation operation, std::uint32_t code);
  // Every Start of the service fails with WindowsError(code) (as when its
  // process cannot be created) until cleared with nullopt. Names are
  // compared without case, as Windows does.
  void SetStartFailure(const std::string& name, std::optional<std::uint32_t> code);
  // An administrator makes the service run as another account (services.msc,
  // sc config obj=); false when there is no such service.
  bool SetAccount(const std::string& name, const std::string& account);

  // --- What tests read.
  // Nothing when there is no such service (or it is gone after deletion).
  std::optional<SimServiceRecord> Find(const std::string& name) const;
  // The names of the services whose main has not yet returned.
  std::vector<std::string> RunningMains() const;
  // Waits until the service is in `state`; false on timeout or when the
  // service does not exist.
  bool WaitForState(const std::string& name, ServiceState state,
                    std::chrono::milliseconds timeout) const;
  // Waits for every main that has been started to return.
  void JoinAll();

 private:
  friend class SimServiceManager;
  friend class SimService;
  friend class SimServiceReporter;
  friend class SimServiceManagerConnector;
  struct Entry;

  Result<void> Injected(SimServiceOperation operation);  // mu_ held
  Entry* FindLocked(const std::string& name) const;
  void CloseHandle(const std::shared_ptr<Entry>& entry);
  void RemoveIfDoneLocked(const std::shared_ptr<Entry>& entry);
  void Report(const std::shared_ptr<Entry>& entry, std::uint64_t run, ServiceState state,
              std::uint32_t controlsAccepted, std::uint32_t win32ExitCode,
              std::uint32_t serviceExitCode);
  void MainReturned(const std::shared_ptr<Entry>& entry, std::uint64_t run, std::uint32_t exit);
  Result<void> Start(const std::shared_ptr<Entry>& entry, const std::vector<std::string>& args);
  Result<ServiceStatus> Stop(const std::shared_ptr<Entry>& entry);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Keyed by the lower-case name.
  std::map<std::string, std::shared_ptr<Entry>> services_;
  std::map<SimServiceOperation, std::deque<std::uint32_t>> failures_;
  std::map<std::string, std::uint32_t> startFailures_;
  ProgramResolver resolver_;
  std::chrono::milliseconds startTimeout_{200};
  std::uint64_t nextRun_ = 1;
  std::uint32_t nextProcessId_ = 4000;
  std::vector<std::thread> threads_;
};

class SimServiceManagerConnector : public ServiceManagerConnector {
 public:
  explicit SimServiceManagerConnector(std::shared_ptr<SimServiceManagerState> state)
      : state_(std::move(state)) {}
  const std::shared_ptr<SimServiceManagerState>& State() const { return state_; }
  Result<std::unique_ptr<ServiceManager>> Connect() override;

 private:
  std::shared_ptr<SimServiceManagerState> state_;
};

}  // namespace tvn::windows
