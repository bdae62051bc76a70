/*
 * Keeps a simulated service control manager in memory. Every manager and service handle shares one
 * SimServiceManagerState and does its work under that state's mutex mu_, waking changed_ after
 * each change so that WaitForState sees it. SimServiceManagerConnector::Connect hands out
 * SimServiceManager objects. Their Open and Create count a handle on a shared Entry and wrap it in
 * a SimService, whose destructor lowers the count and may remove a deleted service. Start runs the
 * resolver's main on a thread kept in threads_, tagged with a run number so that only that run's
 * reporter and return can change the entry. Each operation first uses up any failure FailNext
 * queued for its kind.
 */
#include "platform/windows/sim/sim_service_manager.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

namespace {

// Code that Create returns for an empty name or one containing a slash or backslash.
inline constexpr std::uint32_t kErrorInvalidName = 123;

// Service names are compared without case, as the manager does.
std::string Key(std::string_view name) {
  std::string key(name);
  // Only ASCII A to Z are lowered, byte by byte, so "TUNNEL" and "Tunnel" both key to "tunnel"
  // while every other byte stays as it is.
  std::ranges::transform(key, key.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return key;
}

// Builds errors of the form `<what> service "<name>": <Windows error>`, wrapping the code so
// callers can read it back through error().Code(); `what` is a verb phrase such as "change
// configuration of".
Error Failed(std::string_view what, std::string_view name, std::uint32_t code) {
  return Errorf("%s service %q: %w", what, name, WindowsError(code));
}

}  // namespace

// One service's record. The services_ map, every open SimService and each run's reporter and
// thread share it through shared_ptr, so it outlives its removal from the map while any of them
// remains.
struct SimServiceManagerState::Entry {
  std::string name;
  ServiceConfig config;
  SimServiceSettings settings;
  ServiceStatus status;
  bool markedForDelete = false;
  // Counts live SimService handles: Open and Create raise it, CloseHandle lowers it, and a deleted
  // service is removed only once it reaches zero.
  int openHandles = 0;
  std::vector<ServiceControl> controls;
  // The run whose main reports; a reporter of an earlier run changes nothing.
  std::uint64_t run = 0;
  // Set from the moment Start hands a main to its thread until MainReturned for that run; Start
  // refuses while it is set, even if the status says stopped.
  bool mainRunning = false;
  // Copy of the main's control callback, which Stop and the state's destructor call outside the
  // lock; it is cleared when the run ends.
  std::function<void(ServiceControl)> onControl;
};

// The status reporter a main of one run sees.
class SimServiceReporter : public ServiceStatusReporter {
 public:
  SimServiceReporter(SimServiceManagerState* state,
                     std::shared_ptr<SimServiceManagerState::Entry> entry, std::uint64_t run)
      : state_(state), entry_(std::move(entry)), run_(run) {}

  // Accepts a report only while the run it was made for is current and its main has not returned.
  // A reporter kept past a restart therefore fails with an invalid-handle error instead of
  // overwriting the new run's status.
  Result<void> Report(ServiceState state, std::uint32_t controlsAccepted,
                      std::uint32_t win32ExitCode, std::uint32_t serviceExitCode) override {
    std::lock_guard lock(state_->mu_);
    if (entry_->run != run_ || !entry_->mainRunning) {
      return Failed("report status of", entry_->name, kErrorInvalidHandle);
    }
    entry_->status.state = state;
    // A stopped service accepts no controls, whatever the main passes: Report(kStopped,
    // kAcceptStop, 0, 0) leaves controlsAccepted at 0.
    entry_->status.controlsAccepted = state == ServiceState::kStopped ? 0 : controlsAccepted;
    entry_->status.win32ExitCode = win32ExitCode;
    entry_->status.serviceExitCode = serviceExitCode;
    state_->changed_.notify_all();
    return {};
  }

 private:
  // A raw pointer is enough because the reporter lives on a main thread's stack, and the state's
  // destructor joins every such thread before the state goes.
  SimServiceManagerState* state_;
  std::shared_ptr<SimServiceManagerState::Entry> entry_;
  std::uint64_t run_;
};

// An open service handle.
class SimService : public Service {
 public:
  SimService(std::shared_ptr<SimServiceManagerState> state,
             std::shared_ptr<SimServiceManagerState::Entry> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;
  // Closing the handle lowers openHandles and may remove a service already marked for delete.
  ~SimService() override { state_->CloseHandle(entry_); }

  Result<ServiceStatus> QueryStatus() override {
    std::lock_guard lock(state_->mu_);
    if (auto injected = state_->Injected(SimServiceOperation::kQueryStatus); !injected) {
      return Errorf("query status of service %q: %w", entry_->name, injected.error());
    }
    return entry_->status;
  }

  Result<ServiceConfig> QueryConfig() override {
    std::lock_guard lock(state_->mu_);
    if (auto injected = state_->Injected(SimServiceOperation::kQueryConfig); !injected) {
      return Errorf("query configuration of service %q: %w", entry_->name, injected.error());
    }
    return entry_->config;
  }

  Result<void> ChangeConfig(const ServiceConfig& config) override {
    return Change(SimServiceOperation::kChangeConfig, [&](SimServiceManagerState::Entry& entry) {
      // As ChangeServiceConfig: an empty account leaves the account as it is.
      std::string account =
          config.serviceStartName.empty() ? entry.config.serviceStartName : config.serviceStartName;
      // The whole configuration is replaced, so fields left at their defaults in `config`
      // overwrite earlier values; only an empty account is kept from before.
      entry.config = config;
      entry.config.serviceStartName = std::move(account);
    });
  }
  // The ChangeServiceConfig2 setters share one injected-failure queue, kChangeConfig2, so one
  // FailNext fails whichever of them runs first.
  Result<void> SetDescription(std::string_view description) override {
    return Change(SimServiceOperation::kChangeConfig2, [&](SimServiceManagerState::Entry& entry) {
      entry.settings.description = std::string(description);
    });
  }
  Result<void> SetDelayedAutoStart(bool delayed) override {
    return Change(SimServiceOperation::kChangeConfig2, [&](SimServiceManagerState::Entry& entry) {
      entry.settings.delayedAutoStart = delayed;
    });
  }
  Result<void> SetSidType(std::uint32_t sidType) override {
    return Change(SimServiceOperation::kChangeConfig2,
                  [&](SimServiceManagerState::Entry& entry) { entry.settings.sidType = sidType; });
  }
  Result<void> SetRecoveryActions(const RecoveryActions& actions) override {
    return Change(SimServiceOperation::kChangeConfig2, [&](SimServiceManagerState::Entry& entry) {
      entry.settings.recoveryActions = actions;
    });
  }
  Result<void> SetFailureActionsOnNonCrashFailures(bool enabled) override {
    return Change(SimServiceOperation::kChangeConfig2, [&](SimServiceManagerState::Entry& entry) {
      entry.settings.failureActionsOnNonCrashFailures = enabled;
    });
  }

  // Start and Stop are done by the state because they drop the lock while calling the test's code.
  Result<void> Start(const std::vector<std::string>& arguments) override {
    return state_->Start(entry_, arguments);
  }
  Result<ServiceStatus> Stop() override { return state_->Stop(entry_); }

  // Only marks the service. It stays in services_ until it is stopped, no main runs and no handle
  // is open, and a second Delete through any handle fails with the marked-for-delete code.
  Result<void> Delete() override {
    std::lock_guard lock(state_->mu_);
    if (auto injected = state_->Injected(SimServiceOperation::kDelete); !injected) {
      return Errorf("delete service %q: %w", entry_->name, injected.error());
    }
    if (entry_->markedForDelete) {
      return Failed("delete", entry_->name, kErrorServiceMarkedForDelete);
    }
    entry_->markedForDelete = true;
    // No removal is tried here: the calling handle is still open, so openHandles cannot be zero
    // yet.
    state_->changed_.notify_all();
    return {};
  }

 private:
  // Common path of every configuration write under the lock. The injected failure comes first,
  // then a deleted service is refused, and only then does `change` run, so a failed call leaves
  // the entry untouched.
  template <class F>
  Result<void> Change(SimServiceOperation operation, F&& change) {
    std::lock_guard lock(state_->mu_);
    if (auto injected = state_->Injected(operation); !injected) {
      return Errorf("change configuration of service %q: %w", entry_->name, injected.error());
    }
    if (entry_->markedForDelete) {
      return Failed("change configuration of", entry_->name, kErrorServiceMarkedForDelete);
    }
    change(*entry_);
    return {};
  }

  std::shared_ptr<SimServiceManagerState> state_;
  std::shared_ptr<SimServiceManagerState::Entry> entry_;
};

class SimServiceManager : public ServiceManager {
 public:
  explicit SimServiceManager(std::shared_ptr<SimServiceManagerState> state)
      : state_(std::move(state)) {}

  // The handle is counted before the lock drops, so the entry cannot be removed between the lookup
  // and the SimService taking it over.
  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    std::shared_ptr<SimServiceManagerState::Entry> entry;
    {
      std::lock_guard lock(state_->mu_);
      if (auto injected = state_->Injected(SimServiceOperation::kOpen); !injected) {
        return Errorf("open service %q: %w", name, injected.error());
      }
      const auto found = state_->services_.find(Key(name));
      if (found == state_->services_.end()) {
        return Failed("open", name, kErrorServiceDoesNotExist);
      }
      entry = found->second;
      ++entry->openHandles;
    }
    return std::make_unique<SimService>(state_, std::move(entry));
  }

  Result<std::unique_ptr<Service>> Create(std::string_view name,
                                          const ServiceConfig& config) override {
    std::shared_ptr<SimServiceManagerState::Entry> entry;
    {
      std::lock_guard lock(state_->mu_);
      if (auto injected = state_->Injected(SimServiceOperation::kCreate); !injected) {
        return Errorf("create service %q: %w", name, injected.error());
      }
      // Empty names and names with '/' or '\\' are refused before the duplicate check.
      if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
        return Failed("create", name, kErrorInvalidName);
      }
      const std::string key = Key(name);
      // A name held by a service pending deletion reports marked-for-delete rather than exists;
      // either way no entry is made.
      if (const auto found = state_->services_.find(key); found != state_->services_.end()) {
        return Failed(
            "create", name,
            found->second->markedForDelete ? kErrorServiceMarkedForDelete : kErrorServiceExists);
      }
      entry = std::make_shared<SimServiceManagerState::Entry>();
      entry->name = std::string(name);
      entry->config = config;
      // The caller of Create gets the first handle, so the count starts at 1.
      entry->openHandles = 1;
      state_->services_.emplace(key, entry);
    }
    return std::make_unique<SimService>(state_, std::move(entry));
  }

  // Names come in the map's order, that of the lower-case keys, but keep the case they were
  // created with. Services marked for delete but not yet removed are listed too.
  Result<std::vector<std::string>> List() override {
    std::lock_guard lock(state_->mu_);
    if (auto injected = state_->Injected(SimServiceOperation::kList); !injected) {
      return Errorf("list services: %w", injected.error());
    }
    std::vector<std::string> names;
    for (const auto& [key, entry] : state_->services_)
      names.push_back(entry->name);
    return names;
  }

 private:
  std::shared_ptr<SimServiceManagerState> state_;
};

// Only an injected failure can fail a connection; every manager it returns shares the same state.
Result<std::unique_ptr<ServiceManager>> SimServiceManagerConnector::Connect() {
  {
    std::lock_guard lock(state_->mu_);
    if (auto injected = state_->Injected(SimServiceOperation::kConnect); !injected) {
      return Errorf("connect to the service manager: %w", injected.error());
    }
  }
  return std::make_unique<SimServiceManager>(state_);
}

// Gathers the stop callbacks under the lock and calls them after releasing it, since a main woken
// by one reports and returns through the same mutex. It then joins the threads so that no main
// outlives the state it points to.
SimServiceManagerState::~SimServiceManagerState() {
  std::vector<std::function<void(ServiceControl)>> stops;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, entry] : services_) {
      // Only running services that accept stop get it, recorded in controls and put in stop
      // pending as Stop does. Any other main must return by itself, or JoinAll keeps waiting.
      if (entry->mainRunning && entry->status.state == ServiceState::kRunning &&
          (entry->status.controlsAccepted & kAcceptStop) != 0) {
        entry->controls.push_back(ServiceControl::kStop);
        entry->status.state = ServiceState::kStopPending;
        if (entry->onControl) stops.push_back(entry->onControl);
      }
    }
  }
  for (const auto& stop : stops)
    stop(ServiceControl::kStop);
  JoinAll();
}

void SimServiceManagerState::SetProgramResolver(ProgramResolver resolver) {
  std::lock_guard lock(mu_);
  resolver_ = std::move(resolver);
}

void SimServiceManagerState::SetStartTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  startTimeout_ = timeout;
}

// Codes queue per operation, and Injected uses up one per call in the order they were added.
void SimServiceManagerState::FailNext(SimServiceOperation operation, std::uint32_t code) {
  std::lock_guard lock(mu_);
  failures_[operation].push_back(code);
}

void SimServiceManagerState::SetStartFailure(const std::string& name,
                                             std::optional<std::uint32_t> code) {
  std::lock_guard lock(mu_);
  if (code) {
    // Keyed by the lower-case name, so "TUNNEL" and "tunnel" set the same entry; no service of
    // that name needs to exist yet.
    startFailures_[Key(name)] = *code;
  } else {
    startFailures_.erase(Key(name));
  }
}

// Writes the account directly, without the injected-failure and marked-for-delete checks that
// ChangeConfig makes.
bool SimServiceManagerState::SetAccount(const std::string& name, const std::string& account) {
  std::lock_guard lock(mu_);
  Entry* entry = FindLocked(name);
  if (entry == nullptr) return false;
  entry->config.serviceStartName = account;
  return true;
}

std::optional<SimServiceRecord> SimServiceManagerState::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Entry* entry = FindLocked(name);
  if (entry == nullptr) return std::nullopt;
  // A copy taken under the lock, so the test reads a consistent snapshot that later changes do not
  // touch.
  return SimServiceRecord{entry->name,    entry->config,          entry->settings,
                          entry->status,  entry->markedForDelete, entry->openHandles,
                          entry->controls};
}

std::vector<std::string> SimServiceManagerState::RunningMains() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [key, entry] : services_) {
    if (entry->mainRunning) names.push_back(entry->name);
  }
  return names;
}

bool SimServiceManagerState::WaitForState(const std::string& name, ServiceState state,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked again on each notify of changed_. A service removed in the meantime
  // is found by no lookup, so waiting on a service that gets deleted ends in timeout.
  return changed_.wait_for(lock, timeout, [&] {
    const Entry* entry = FindLocked(name);
    return entry != nullptr && entry->status.state == state;
  });
}

void SimServiceManagerState::JoinAll() {
  // Loops because a Start can add threads while others are being joined. Each pass takes the
  // current list out under the lock and joins outside it, since a returning main needs the lock in
  // MainReturned; it stops once a pass finds none.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& thread : threads)
      thread.join();
  }
}

// Caller holds mu_. An absent or empty queue lets the call through; otherwise the front code is
// removed and returned. After FailNext(kOpen, c) twice, the first two Opens fail with c and the
// third goes on.
Result<void> SimServiceManagerState::Injected(SimServiceOperation operation) {
  auto found = failures_.find(operation);
  if (found == failures_.end() || found->second.empty()) return {};
  const std::uint32_t code = found->second.front();
  found->second.pop_front();
  return WindowsError(code);
}

// The raw pointer is valid only while mu_ is held and the entry stays in the map.
SimServiceManagerState::Entry* SimServiceManagerState::FindLocked(const std::string& name) const {
  const auto found = services_.find(Key(name));
  return found == services_.end() ? nullptr : found->second.get();
}

void SimServiceManagerState::CloseHandle(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  --entry->openHandles;
  RemoveIfDoneLocked(entry);
}

// Removes the entry only when all four hold: marked for delete, no open handle, no running main
// and state stopped.
void SimServiceManagerState::RemoveIfDoneLocked(const std::shared_ptr<Entry>& entry) {
  if (!entry->markedForDelete || entry->openHandles > 0 || entry->mainRunning ||
      entry->status.state != ServiceState::kStopped) {
    return;
  }
  const auto found = services_.find(Key(entry->name));
  // The pointer comparison keeps a newer service of the same name, created after this one left the
  // map, from being erased.
  if (found != services_.end() && found->second == entry) services_.erase(found);
  changed_.notify_all();
}

void SimServiceManagerState::MainReturned(const std::shared_ptr<Entry>& entry, std::uint64_t run,
                                          std::uint32_t exit) {
  std::lock_guard lock(mu_);
  // A different run number means a newer Start owns the entry, so a stale return changes nothing.
  if (entry->run != run) return;
  // When the main itself reported stopped, its reported exit codes stand unless it returns
  // non-zero.
  const bool reportedStopped = entry->status.state == ServiceState::kStopped;
  entry->status.state = ServiceState::kStopped;
  entry->status.controlsAccepted = 0;
  entry->status.processId = 0;
  // A non-zero return wins: a return of 42 gives win32ExitCode kErrorServiceSpecificError and
  // serviceExitCode 42.
  if (exit != 0) {
    entry->status.win32ExitCode = kErrorServiceSpecificError;
    entry->status.serviceExitCode = exit;
  } else if (!reportedStopped) {
    entry->status.win32ExitCode = 0;
    entry->status.serviceExitCode = 0;
  }
  entry->mainRunning = false;
  entry->onControl = nullptr;
  RemoveIfDoneLocked(entry);
  changed_.notify_all();
}

// Under the lock it checks, in order, the injected failure, deletion, already running and the
// configured start failure. It then reserves a run number and a process id and marks the entry
// start pending before releasing the lock for the resolver.
Result<void> SimServiceManagerState::Start(const std::shared_ptr<Entry>& entry,
                                           const std::vector<std::string>& arguments) {
  std::unique_lock lock(mu_);
  if (auto injected = Injected(SimServiceOperation::kStart); !injected) {
    return Errorf("start service %q: %w", entry->name, injected.error());
  }
  if (entry->markedForDelete) {
    return Failed("start", entry->name, kErrorServiceMarkedForDelete);
  }
  if (entry->status.state != ServiceState::kStopped || entry->mainRunning) {
    return Failed("start", entry->name, kErrorServiceAlreadyRunning);
  }
  if (const auto failure = startFailures_.find(Key(entry->name)); failure != startFailures_.end()) {
    return Failed("start", entry->name, failure->second);
  }
  // Runs start at 1, so the run 0 of a never-started entry matches no reporter.
  const std::uint64_t run = nextRun_++;
  entry->run = run;
  entry->status = ServiceStatus{.state = ServiceState::kStartPending,
                                .controlsAccepted = 0,
                                .win32ExitCode = 0,
                                .serviceExitCode = 0,
                                .processId = nextProcessId_};
  // Process ids rise by 4 from the state's starting value, one per start that gets past the
  // checks, including starts that then time out: 4000, 4004, 4008 with the default.
  nextProcessId_ += 4;
  // Copies are taken under the lock, so a setter racing with this Start cannot change them during
  // the resolver call.
  const ProgramResolver resolver = resolver_;
  const ServiceConfig config = entry->config;
  const std::chrono::milliseconds timeout = startTimeout_;
  changed_.notify_all();
  lock.unlock();

  // The resolver is the test's code: it runs without the lock.
  std::optional<ServiceMain> main = resolver ? resolver(entry->name, config) : std::nullopt;
  // No program, or one without a run function: the call sleeps for the start timeout and fails
  // with the request-timeout code.
  if (!main || !main->run) {
    std::this_thread::sleep_for(timeout);
    lock.lock();
    // The entry is reset to a default status only if no later Start has taken it meanwhile; the
    // tests read that status back as stopped.
    if (entry->run == run) {
      entry->status = ServiceStatus{};
      RemoveIfDoneLocked(entry);
      changed_.notify_all();
    }
    return Failed("start", entry->name, kErrorServiceRequestTimeout);
  }

  lock.lock();
  entry->onControl = main->onControl;
  // Set under the lock before the thread exists, so the thread's MainReturned, which needs this
  // lock, always comes after it.
  entry->mainRunning = true;
  try {
    // The thread holds the entry by shared_ptr and the main and arguments by value, so it needs
    // neither the caller's handle nor its vector.
    threads_.emplace_back([this, entry, run, main = std::move(*main), arguments] {
      SimServiceReporter reporter(this, entry, run);
      const std::uint32_t exit = main.run(arguments, reporter);
      MainReturned(entry, run, exit);
    });
  } catch (const std::system_error& e) {
    entry->mainRunning = false;
    entry->onControl = nullptr;
    entry->status = ServiceStatus{};
    changed_.notify_all();
    return Errorf("start service %q: no thread for its main: %s", entry->name, e.what());
  }
  return {};
}

Result<ServiceStatus> SimServiceManagerState::Stop(const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(mu_);
  if (auto injected = Injected(SimServiceOperation::kStop); !injected) {
    return Errorf("stop service %q: %w", entry->name, injected.error());
  }
  // Stopped covers a start that timed out and a main that has returned.
  if (entry->status.state == ServiceState::kStopped) {
    return Failed("stop", entry->name, kErrorServiceNotActive);
  }
  // Services that are starting or already stopping, and running ones whose last report did not
  // accept stop, refuse the control, and nothing is recorded.
  if (entry->status.state == ServiceState::kStartPending ||
      entry->status.state == ServiceState::kStopPending ||
      (entry->status.controlsAccepted & kAcceptStop) == 0) {
    return Failed("stop", entry->name, kErrorServiceCannotAcceptCtrl);
  }
  // The host reports stop pending before it hands the control to the main,
  // so that a second stop finds the service already stopping.
  entry->controls.push_back(ServiceControl::kStop);
  entry->status.state = ServiceState::kStopPending;
  const std::function<void(ServiceControl)> onControl = entry->onControl;
  changed_.notify_all();
  lock.unlock();
  // The callback runs outside the lock because it may wake the main, which reports and returns
  // through this mutex.
  if (onControl) onControl(ServiceControl::kStop);
  lock.lock();
  // Read after the callback, so the status is stop pending, or stopped if the main has already
  // returned.
  return entry->status;
}

}  // namespace tvn::windows
