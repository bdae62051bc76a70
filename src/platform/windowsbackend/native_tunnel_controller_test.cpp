/*
 * Tests nativeTunnelController against a simulated Service Control Manager and a simulated
 * WireGuardNT driver. For Restart, a ServiceMachine holds the simulated manager state and a
 * Program whose behaviour the test sets per run. It also chains ObservedConnector, ObservedManager
 * and ObservedService, so that every connection and every answered status query is recorded and a
 * test hook runs after each query, letting the test act between the controller's steps. For
 * LiveState, a LiveAdapter creates the tunnel's adapter, sets a configuration through the driver
 * encoding and lets a test alter what the driver reports. Each test sets its hooks before it calls
 * the controller.
 */
#include "platform/windowsbackend/native_tunnel_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "platform/windows/adapter_config.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim/sim_wireguard.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::windowsbackend {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using windows::AdapterAllowedIP;
using windows::AdapterConfiguration;
using windows::AdapterPeer;
using windows::Service;
using windows::ServiceControl;
using windows::ServiceState;
using windows::ServiceStatus;
using windows::SimDriverOperation;
using windows::SimServiceManagerState;
using windows::SimServiceOperation;
using Clock = std::chrono::steady_clock;
using Key = std::array<std::uint8_t, 32>;

// The tunnel name every controller here gets unless a test passes another. kServiceName is the
// service the controller must reach from it, as the error texts below show, and the program
// resolver answers only that name.
constexpr std::string_view kName = "tvn-0123456789";
const std::string kServiceName = "WireGuardTunnel$tvn-0123456789";
// Short enough that a test waiting out a few polls stays quick.
constexpr auto kPoll = 2ms;
// Bounds the test's own waits for a service state, never the controller's, which end only by their
// context.
constexpr auto kWait = 10s;

// ---------------------------------------------------------------------------
// The tunnel service.

// How a service program behaves in one run.
struct Behaviour {
  // A program that never reports running returns at once with an exit code:
  // the service falls back to stopped while starting.
  bool reportsRunning = true;
  // Stays start pending until released.
  bool staysStarting = false;
  // Reports running without accepting stop until AllowStop().
  bool acceptsStopLate = false;
  // After the stop control stays stop pending until FinishStop().
  bool holdsStopPending = false;
  // After the stop control reports running again, still accepting stop, once
  // Resume() is called, and returns at FinishStop().
  bool resumesAfterStop = false;
};

// The main of a tunnel service as the test wants it to behave. Release()
// lets every run return, so that the machine can be taken down.
class Program {
 public:
  // Clears the per-run flags together with the behaviour, so that an AllowStop, FinishStop or
  // Resume raised for an earlier run cannot let the next run pass its waits at once. released_ and
  // runs_ are kept across runs.
  void Set(Behaviour behaviour) {
    std::lock_guard lock(mu_);
    behaviour_ = behaviour;
    stopAllowed_ = false;
    stopFinished_ = false;
    resumed_ = false;
  }

  // The simulation runs `run` once per start of the service and calls onControl for each control
  // it delivers. Since `run` copies the behaviour under the lock when it begins, a Set between
  // runs only changes the runs started after it.
  windows::ServiceMain Main() {
    return windows::ServiceMain{
        .onControl =
            [this](ServiceControl control) {
              std::lock_guard lock(mu_);
              // Only a stop is noted. The flag is cleared again at the start of each run, so a
              // stop meant for the previous run does not end the next one at once.
              if (control == ServiceControl::kStop) stopRequested_ = true;
              cv_.notify_all();
            },
        .run = [this](const std::vector<std::string>&,
                      windows::ServiceStatusReporter& reporter) -> std::uint32_t {
          Behaviour behaviour;
          {
            std::lock_guard lock(mu_);
            behaviour = behaviour_;
            stopRequested_ = false;
            ++runs_;
          }
          // Returning without ever reporting means the service never leaves start pending on its
          // own and falls back to stopped, which is what ServiceFallingBackToStoppedFails waits
          // for.
          if (!behaviour.reportsRunning) return 1;
          if (behaviour.staysStarting) {
            // The predicate never holds, so this run waits for Release alone and the service stays
            // start pending until the machine is taken down. A restart waiting for running can
            // only end by its context.
            Await([] { return false; });
            return 0;
          }
          // With acceptsStopLate the first report accepts no controls, so the controller sees
          // running with zero accepted controls until AllowStop lets the second report add
          // kAcceptStop.
          const std::uint32_t first = behaviour.acceptsStopLate ? 0 : windows::kAcceptStop;
          // A report the manager refuses ends the run at once with its own exit code instead of
          // waiting on a state that can no longer be reported.
          if (!reporter.Report(ServiceState::kRunning, first)) return 99;
          if (behaviour.acceptsStopLate) {
            Await([this] { return stopAllowed_; });
            if (!reporter.Report(ServiceState::kRunning, windows::kAcceptStop)) return 99;
          }
          // Every behaviour that reached running waits here for the stop control, or for Release.
          Await([this] { return stopRequested_; });
          // After the stop the service reports running and accepting stop again. A controller that
          // trusted that report would send a second stop, which Controls() would then show.
          if (behaviour.resumesAfterStop) {
            Await([this] { return resumed_; });
            if (!reporter.Report(ServiceState::kRunning, windows::kAcceptStop)) return 99;
          }
          // These behaviours only return at FinishStop, so until then the service stays stop
          // pending, or shows itself running again.
          if (behaviour.holdsStopPending || behaviour.resumesAfterStop)
            Await([this] { return stopFinished_; });
          return 0;
        }};
  }

  void AllowStop() { Raise(stopAllowed_); }
  void FinishStop() { Raise(stopFinished_); }
  void Resume() { Raise(resumed_); }
  void Release() { Raise(released_); }
  // Counts the runs entered, that is each start the simulation carried out, the one InstallRunning
  // makes included.
  int Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  // released_ overrides every predicate, so Release can end each blocked run. The predicate is
  // always evaluated with mu_ held.
  template <class Predicate>
  void Await(Predicate done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || done(); });
  }
  // Setting the flag under the lock and notifying every waiter makes each Await re-check its own
  // predicate, whichever flag it waits for.
  void Raise(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Behaviour behaviour_;
  bool stopRequested_ = false;
  bool stopAllowed_ = false;
  bool stopFinished_ = false;
  bool resumed_ = false;
  bool released_ = false;
  int runs_ = 0;
};

// One status query the controller made.
struct Query {
  // Taken right after the inner query returned. StopPollsAtTheInterval compares these times with
  // the interval.
  Clock::time_point at;
  ServiceStatus status;
};

// What the controller does through the manager: connections made and every
// status query answered, with a hook the test acts through after each query.
struct Observations {
  int connects = 0;
  std::vector<Query> queries;
  // Called on the controller's thread after the query has been appended, so counts taken inside
  // the hook already include the query just answered. Failed queries are neither recorded nor
  // passed to the hook.
  std::function<void(const ServiceStatus&)> afterQuery;

  // Counts recorded queries by state alone. QueriesSeeing also requires the accepted controls,
  // e.g. running with 0 against running with kAcceptStop.
  int QueriesIn(ServiceState state) const {
    return static_cast<int>(
        std::ranges::count_if(queries, [&](const Query& q) { return q.status.state == state; }));
  }
  int QueriesSeeing(ServiceState state, std::uint32_t accepted) const {
    return static_cast<int>(std::ranges::count_if(queries, [&](const Query& q) {
      return q.status.state == state && q.status.controlsAccepted == accepted;
    }));
  }
};

// Forwards every call to the inner service. Only successful status queries are observed;
// configuration, start, stop and delete pass through unrecorded.
class ObservedService final : public Service {
 public:
  ObservedService(std::unique_ptr<Service> inner, Observations& seen)
      : inner_(std::move(inner)), seen_(seen) {}

  Result<ServiceStatus> QueryStatus() override {
    Result<ServiceStatus> status = inner_->QueryStatus();
    if (status) {
      // Recording before the hook runs is what lets a hook count the current query: in
      // StopPendingServiceIsWaitedForWithoutStopControl the third stop-pending query is itself
      // counted when the stop is finished.
      seen_.queries.push_back(Query{Clock::now(), *status});
      if (seen_.afterQuery) seen_.afterQuery(*status);
    }
    return status;
  }
  Result<windows::ServiceConfig> QueryConfig() override { return inner_->QueryConfig(); }
  Result<void> ChangeConfig(const windows::ServiceConfig& config) override {
    return inner_->ChangeConfig(config);
  }
  Result<void> SetDescription(std::string_view description) override {
    return inner_->SetDescription(description);
  }
  Result<void> SetDelayedAutoStart(bool delayed) override {
    return inner_->SetDelayedAutoStart(delayed);
  }
  Result<void> SetSidType(std::uint32_t sidType) override { return inner_->SetSidType(sidType); }
  Result<void> SetRecoveryActions(const windows::RecoveryActions& actions) override {
    return inner_->SetRecoveryActions(actions);
  }
  Result<void> Start(const std::vector<std::string>& arguments) override {
    return inner_->Start(arguments);
  }
  Result<ServiceStatus> Stop() override { return inner_->Stop(); }
  Result<void> Delete() override { return inner_->Delete(); }

 private:
  std::unique_ptr<Service> inner_;
  Observations& seen_;
};

// Wraps each service it opens so the controller's handles are observed. Create and List pass
// straight through.
class ObservedManager final : public windows::ServiceManager {
 public:
  ObservedManager(std::unique_ptr<windows::ServiceManager> inner, Observations& seen)
      : inner_(std::move(inner)), seen_(seen) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    Result<std::unique_ptr<Service>> service = inner_->Open(name);
    // The inner error is returned as it is, so the controller's message and the Windows code it
    // keeps come from the simulation.
    if (!service) return service.error();
    return std::make_unique<ObservedService>(std::move(*service), seen_);
  }
  Result<std::unique_ptr<Service>> Create(std::string_view name,
                                          const windows::ServiceConfig& config) override {
    return inner_->Create(name, config);
  }
  Result<std::vector<std::string>> List() override { return inner_->List(); }

 private:
  std::unique_ptr<windows::ServiceManager> inner_;
  Observations& seen_;
};

class ObservedConnector final : public windows::ServiceManagerConnector {
 public:
  ObservedConnector(windows::ServiceManagerConnector& inner, Observations& seen)
      : inner_(inner), seen_(seen) {}

  // Counted before connecting, so a connection that fails still counts. RefusesBeforeConnecting
  // relies on this to show that no connection was even tried.
  Result<std::unique_ptr<windows::ServiceManager>> Connect() override {
    ++seen_.connects;
    Result<std::unique_ptr<windows::ServiceManager>> manager = inner_.Connect();
    if (!manager) return manager.error();
    return std::make_unique<ObservedManager>(std::move(*manager), seen_);
  }

 private:
  windows::ServiceManagerConnector& inner_;
  Observations& seen_;
};

// A simulated machine on which the mesh tunnel's service can be installed,
// its program behaving as the test sets, and a controller whose every manager
// call is observed.
class ServiceMachine {
 public:
  // Sets the simulation's start timeout to 50 ms and resolves programs: only kServiceName runs the
  // test's Program, and the resolver ignores the service configuration.
  ServiceMachine() {
    state_->SetStartTimeout(50ms);
    state_->SetProgramResolver(
        [this](const std::string& service,
               const windows::ServiceConfig&) -> std::optional<windows::ServiceMain> {
          if (service != kServiceName) return std::nullopt;
          return program.Main();
        });
  }
  ServiceMachine(const ServiceMachine&) = delete;
  ServiceMachine& operator=(const ServiceMachine&) = delete;
  // Release must come before JoinAll, since runs blocked in Await would otherwise never return and
  // the join would wait for good.
  ~ServiceMachine() {
    program.Release();
    state_->JoinAll();
  }

  SimServiceManagerState& State() { return *state_; }

  // The binary path is only there to make the configuration complete; the program resolver never
  // reads it.
  void Install() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = sim_.Connect();
    ASSERT_TRUE(manager);
    windows::ServiceConfig config;
    config.binaryPathName = "\"C:\\Program Files\\Talvane\\talvane.exe\" windows-tunnel-service";
    ASSERT_TRUE((*manager)->Create(kServiceName, config));
  }

  // A handle of the test's own, past the observation.
  std::unique_ptr<Service> OpenDirectly() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = sim_.Connect();
    EXPECT_TRUE(manager);
    if (!manager) return nullptr;
    Result<std::unique_ptr<Service>> service = (*manager)->Open(kServiceName);
    EXPECT_TRUE(service) << service.error().Text();
    return service ? std::move(*service) : nullptr;
  }
  // A handle whose queries are observed, as the controller's are.
  std::unique_ptr<Service> OpenObserved() {
    Result<std::unique_ptr<windows::ServiceManager>> manager = observed_.Connect();
    EXPECT_TRUE(manager);
    if (!manager) return nullptr;
    Result<std::unique_ptr<Service>> service = (*manager)->Open(kServiceName);
    EXPECT_TRUE(service) << service.error().Text();
    return service ? std::move(*service) : nullptr;
  }

  // Installs the service and starts it with `behaviour`; returns once it
  // runs. The test's handle is closed again.
  void InstallRunning(Behaviour behaviour = {}) {
    Install();
    program.Set(behaviour);
    // The start goes through the direct handle and the wait through the simulation itself, so
    // `seen` is still empty when the test proper begins.
    std::unique_ptr<Service> service = OpenDirectly();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->Start({}));
    ASSERT_TRUE(state_->WaitForState(kServiceName, ServiceState::kRunning, kWait));
  }

  std::optional<windows::SimServiceRecord> Record() const { return state_->Find(kServiceName); }
  // Controls lists the controls the simulation delivered to the service; a control the manager
  // refused is absent, as RacesWithAnotherControlCountAsDone expects.
  std::vector<ServiceControl> Controls() const {
    const std::optional<windows::SimServiceRecord> record = Record();
    return record ? record->controls : std::vector<ServiceControl>{};
  }
  ServiceState StateNow() const {
    const std::optional<windows::SimServiceRecord> record = Record();
    // Without a record the answer is kPaused, a state no test here expects, so a service that
    // vanished fails the comparison.
    return record ? record->status.state : ServiceState::kPaused;
  }
  int OpenHandles() const {
    const std::optional<windows::SimServiceRecord> record = Record();
    // -1 without a record, so EXPECT_EQ(OpenHandles(), 0) fails instead of passing for a missing
    // service.
    return record ? record->openHandles : -1;
  }

  // Each controller connects through observed_, so all of its manager calls are seen. The driver
  // is unused by Restart but the constructor needs one.
  nativeTunnelController Controller(std::chrono::nanoseconds poll = kPoll,
                                    std::string name = std::string(kName)) {
    return nativeTunnelController(std::move(name), poll, observed_, driver_);
  }

  Program program;
  Observations seen;

 private:
  // Members are built in declaration order: `seen`, then state_, then sim_ that takes state_, then
  // observed_ that takes sim_ and `seen`. Reordering them would hand the later members
  // uninitialised objects.
  std::shared_ptr<SimServiceManagerState> state_ = std::make_shared<SimServiceManagerState>();
  windows::SimServiceManagerConnector sim_{state_};
  ObservedConnector observed_{sim_, seen};
  windows::SimWireGuardDriver driver_;
};

// What Controls() holds when exactly one stop reached the service.
const std::vector<ServiceControl> kOneStop = {ServiceControl::kStop};

// Runs is 2 because InstallRunning started the first run and the restart the second. One
// connection serves the whole restart, and every handle it opened is closed afterwards.
TEST(NativeTunnelControllerRestart, RunningServiceGetsOneStopAndRunsAgain) {
  ServiceMachine machine;
  machine.InstallRunning();

  ASSERT_TRUE(machine.Controller().Restart(Context::Background()));

  EXPECT_EQ(machine.Controls(), kOneStop);
  EXPECT_EQ(machine.program.Runs(), 2);
  EXPECT_EQ(machine.StateNow(), ServiceState::kRunning);
  EXPECT_EQ(machine.seen.connects, 1);
  EXPECT_EQ(machine.OpenHandles(), 0);
}

// A stopped service gets no stop control: the very first query already sees it stopped, and the
// only run is the restart's own start.
TEST(NativeTunnelControllerRestart, StoppedServiceIsStartedWithoutStopControl) {
  ServiceMachine machine;
  machine.Install();

  ASSERT_TRUE(machine.Controller().Restart(Context::Background()));

  EXPECT_TRUE(machine.Controls().empty());
  ASSERT_FALSE(machine.seen.queries.empty());
  EXPECT_EQ(machine.seen.queries.front().status.state, ServiceState::kStopped);
  EXPECT_EQ(machine.program.Runs(), 1);
  EXPECT_EQ(machine.StateNow(), ServiceState::kRunning);
  EXPECT_EQ(machine.OpenHandles(), 0);
}

// The stop pending here comes from another party, so the restart must poll instead of stopping
// again. The hook finishes the stop at the third stop-pending query, which proves the controller
// kept querying through that state.
TEST(NativeTunnelControllerRestart, StopPendingServiceIsWaitedForWithoutStopControl) {
  ServiceMachine machine;
  machine.InstallRunning({.holdsStopPending = true});
  {
    // Someone else stops the service; it stays stop pending for a while.
    std::unique_ptr<Service> other = machine.OpenDirectly();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->Stop());
  }
  // The restart's own run gets the default behaviour. Set clears stopFinished_, but this happens
  // before FinishStop is raised, so the first run still returns once the hook fires.
  machine.program.Set({});
  machine.seen.afterQuery = [&](const ServiceStatus&) {
    if (machine.seen.QueriesIn(ServiceState::kStopPending) == 3) machine.program.FinishStop();
  };

  ASSERT_TRUE(machine.Controller().Restart(Context::Background()));

  EXPECT_EQ(machine.Controls(), kOneStop) << "only the other stop";
  EXPECT_GE(machine.seen.QueriesIn(ServiceState::kStopPending), 3);
  EXPECT_EQ(machine.program.Runs(), 2);
  EXPECT_EQ(machine.StateNow(), ServiceState::kRunning);
}

// The service shows running with no accepted controls for three queries before AllowStop. The
// controller must keep querying instead of sending a stop that would be refused, then send exactly
// one.
TEST(NativeTunnelControllerRestart, ServiceAcceptingStopLateIsQueriedAgainAndStoppedOnce) {
  ServiceMachine machine;
  machine.InstallRunning({.acceptsStopLate = true});
  machine.seen.afterQuery = [&](const ServiceStatus&) {
    if (machine.seen.QueriesSeeing(ServiceState::kRunning, 0) == 3) machine.program.AllowStop();
  };

  ASSERT_TRUE(machine.Controller().Restart(Context::Background()));

  EXPECT_GE(machine.seen.QueriesSeeing(ServiceState::kRunning, 0), 3);
  EXPECT_EQ(machine.Controls(), kOneStop);
  EXPECT_EQ(machine.program.Runs(), 2);
  EXPECT_EQ(machine.StateNow(), ServiceState::kRunning);
}

// Once a stop was sent or seen under way, a service that shows itself running
// and accepting stop again is waited for, never sent another stop.
TEST(NativeTunnelControllerRestart, OneStopEvenIfTheServiceRunsOn) {
  // Runs the same check with the stop coming from another handle and with the stop coming from the
  // restart itself.
  for (const bool stoppedByOther : {false, true}) {
    SCOPED_TRACE(stoppedByOther ? "stopped by another" : "stopped by the restart");
    ServiceMachine machine;
    machine.InstallRunning({.resumesAfterStop = true});
    if (stoppedByOther) {
      std::unique_ptr<Service> other = machine.OpenDirectly();
      ASSERT_NE(other, nullptr);
      ASSERT_TRUE(other->Stop());
    }
    // Once it was seen stopping, the service runs on for a few queries; a
    // second stop would leave it stopping, so the stop also finishes after
    // some queries whatever they saw.
    machine.seen.afterQuery = [&](const ServiceStatus& status) {
      // Every stop-pending answer lets the service report running again. The stop is finished
      // after three running-and-accepting answers once stopping was seen, or after 12 queries at
      // most, so even a controller that kept stopping still ends the run.
      if (status.state == ServiceState::kStopPending) machine.program.Resume();
      const bool seenStopping = machine.seen.QueriesIn(ServiceState::kStopPending) > 0;
      if ((seenStopping &&
           machine.seen.QueriesSeeing(ServiceState::kRunning, windows::kAcceptStop) >= 3) ||
          machine.seen.queries.size() >= 12)
        machine.program.FinishStop();
    };

    ASSERT_TRUE(machine.Controller().Restart(Context::Background()));

    EXPECT_EQ(machine.Controls(), kOneStop);
    EXPECT_EQ(machine.program.Runs(), 2);
  }
}

// The program returns without reporting, so the wait for running sees stopped and fails. Only that
// one run happens and every handle is closed.
TEST(NativeTunnelControllerRestart, ServiceFallingBackToStoppedFails) {
  ServiceMachine machine;
  machine.Install();
  machine.program.Set({.reportsRunning = false});

  Result<void> restarted = machine.Controller().Restart(Context::Background());

  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Text(),
            "WireGuard tunnel service stopped before reaching running state");
  EXPECT_EQ(machine.program.Runs(), 1);
  EXPECT_EQ(machine.OpenHandles(), 0);
}

// Nothing is installed. The message names the derived service name and keeps the Windows code, so
// a caller can tell a missing service from other failures.
TEST(NativeTunnelControllerRestart, MissingServiceIsNamed) {
  ServiceMachine machine;

  Result<void> restarted = machine.Controller().Restart(Context::Background());

  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Text(),
            "WireGuard tunnel service WireGuardTunnel$tvn-0123456789 is not installed");
  EXPECT_TRUE(windows::HasWindowsCode(restarted.error(), windows::kErrorServiceDoesNotExist));
}

// A restart whose context ends while it waits: the waiting message wraps the
// context's error, and every handle is closed.
TEST(NativeTunnelControllerRestart, DeadlineEndsTheWait) {
  // `running` chooses between a service running with the behaviour, which the restart must stop,
  // and a stopped one whose next start gets the behaviour.
  struct Case {
    std::string what;
    bool running;  // else installed and stopped
    Behaviour behaviour;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"still stopping",
       true,
       {.holdsStopPending = true},
       "waiting to stop WireGuard tunnel service: context deadline exceeded"},
      {"still starting",
       false,
       {.staysStarting = true},
       "waiting for WireGuard tunnel service state 4: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceMachine machine;
    if (c.running) {
      machine.InstallRunning(c.behaviour);
    } else {
      machine.Install();
      machine.program.Set(c.behaviour);
    }
    // 50 ms against a 2 ms poll: the wait queries many times before the deadline ends it, and each
    // waiting step wraps the context's error in its own message.
    const CancelContext ctx = WithTimeout(Context::Background(), 50ms);

    Result<void> restarted = machine.Controller().Restart(ctx.context);

    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().Text(), c.message);
    EXPECT_TRUE(restarted.error().Is(kErrDeadlineExceeded));
    EXPECT_EQ(machine.OpenHandles(), 0);
  }
}

// Each refusal must come before any connection: connects stays 0 and no control reaches the
// running service. The name cases show that "CON" and a 33-character name are rejected as invalid
// tunnel names.
TEST(NativeTunnelControllerRestart, RefusesBeforeConnecting) {
  struct Case {
    std::string what;
    std::string name;
    bool cancelled;
    const Error& error;
  };
  const std::vector<Case> cases = {
      {"context already cancelled", std::string(kName), true, kErrCanceled},
      {"reserved device name", "CON", false, windows::kErrInvalidTunnelName},
      {"name too long", std::string(33, 'a'), false, windows::kErrInvalidTunnelName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceMachine machine;
    // The service is installed and running, so no refusal here can come from a missing service.
    machine.InstallRunning();
    const CancelContext ctx = WithCancel(Context::Background());
    if (c.cancelled) ctx.cancel();

    Result<void> restarted = machine.Controller(kPoll, c.name).Restart(ctx.context);

    ASSERT_FALSE(restarted);
    EXPECT_TRUE(restarted.error().Is(c.error)) << restarted.error().Text();
    EXPECT_EQ(machine.seen.connects, 0);
    EXPECT_TRUE(machine.Controls().empty());
  }
}

// The context ends right after a query sees the service stopped, between the stop and the start.
// The restart returns the context's own error without a step message and never starts the service
// again.
TEST(NativeTunnelControllerRestart, ContextEndingAfterTheStopLeavesTheServiceStopped) {
  ServiceMachine machine;
  machine.InstallRunning();
  const CancelContext ctx = WithCancel(Context::Background());
  machine.seen.afterQuery = [&](const ServiceStatus& status) {
    if (status.state == ServiceState::kStopped) ctx.cancel();
  };

  Result<void> restarted = machine.Controller().Restart(ctx.context);

  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Text(), "context canceled");
  EXPECT_EQ(machine.Controls(), kOneStop);
  EXPECT_EQ(machine.program.Runs(), 1) << "never started again";
  EXPECT_EQ(machine.StateNow(), ServiceState::kStopped);
  EXPECT_EQ(machine.OpenHandles(), 0);
}

// Failures of the manager's calls keep their Windows code behind the step's
// message; the handles are closed whichever step failed.
TEST(NativeTunnelControllerRestart, ManagerFailuresNameTheStep) {
  struct Case {
    std::string what;
    bool running;  // else installed and stopped
    std::function<void(ServiceMachine&)> arrange;
    std::string message;  // the start of the text
    std::uint32_t code;
    ServiceState after;
  };
  const std::vector<Case> cases = {
      {"connect", true,
       [](ServiceMachine& m) {
         // Connecting fails before any handle exists, so the running service is not touched at
         // all.
         m.State().FailNext(SimServiceOperation::kConnect, windows::kErrorAccessDenied);
       },
       "connecting to Windows Service Control Manager: ", windows::kErrorAccessDenied,
       ServiceState::kRunning},
      {"open", true,
       [](ServiceMachine& m) {
         m.State().FailNext(SimServiceOperation::kOpen, windows::kErrorAccessDenied);
       },
       "opening WireGuard tunnel service WireGuardTunnel$tvn-0123456789: ",
       windows::kErrorAccessDenied, ServiceState::kRunning},
      {"query before stop", true,
       [](ServiceMachine& m) {
         m.State().FailNext(SimServiceOperation::kQueryStatus, windows::kErrorInvalidHandle);
       },
       "querying WireGuard tunnel service before stop: ", windows::kErrorInvalidHandle,
       ServiceState::kRunning},
      {"stop control", true,
       [](ServiceMachine& m) {
         m.State().FailNext(SimServiceOperation::kStop, windows::kErrorAccessDenied);
       },
       "stopping WireGuard tunnel service: ", windows::kErrorAccessDenied, ServiceState::kRunning},
      {"start after stop", true,
       [](ServiceMachine& m) {
         // The stop went through and only the start failed, so the service is left stopped.
         m.State().FailNext(SimServiceOperation::kStart, windows::kErrorServiceDisabled);
       },
       "starting WireGuard tunnel service: ", windows::kErrorServiceDisabled,
       ServiceState::kStopped},
      {"program missing", false,
       [](ServiceMachine& m) {
         // The start of this service fails with file not found, as when the program is missing.
         m.State().SetStartFailure(kServiceName, windows::kErrorFileNotFound);
       },
       "starting WireGuard tunnel service: ", windows::kErrorFileNotFound, ServiceState::kStopped},
      {"query after start", false,
       [](ServiceMachine& m) {
         // The query before the stop succeeds; the one after the start fails.
         m.seen.afterQuery = [&m](const ServiceStatus&) {
           // The first query, the one made before a stop would be decided, succeeds. The hook then
           // arms a failure for the next query, which is the first one after the start.
           if (m.seen.queries.size() == 1)
             m.State().FailNext(SimServiceOperation::kQueryStatus, windows::kErrorInvalidHandle);
         };
       },
       "querying WireGuard tunnel service state: ", windows::kErrorInvalidHandle,
       ServiceState::kRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceMachine machine;
    if (c.running) {
      machine.InstallRunning();
    } else {
      machine.Install();
    }
    c.arrange(machine);

    Result<void> restarted = machine.Controller().Restart(Context::Background());

    ASSERT_FALSE(restarted);
    EXPECT_THAT(restarted.error().Text(), StartsWith(c.message));
    EXPECT_TRUE(windows::HasWindowsCode(restarted.error(), c.code)) << restarted.error().Text();
    if (c.after == ServiceState::kRunning) {
      EXPECT_TRUE(machine.State().WaitForState(kServiceName, c.after, kWait));
    } else {
      EXPECT_EQ(machine.StateNow(), c.after);
    }
    EXPECT_EQ(machine.OpenHandles(), 0);
  }
}

// Someone else stops or starts the service between the restart's query and
// its own control: the manager refuses that control as moot (1062 for a stop
// of a stopped service, 1056 for a start of a running one), and the restart
// goes on as if its own control had done it. A refusal the service's state
// contradicts, or any other refusal, still fails the restart.
TEST(NativeTunnelControllerRestart, RacesWithAnotherControlCountAsDone) {
  // Covers the two races the controller accepts as done and the refusals it must not accept.
  struct Case {
    std::string what;
    bool running;  // else installed and stopped
    // Acts after the restart's query that saw `state`, the first time only.
    std::function<void(ServiceMachine&)> arrange;
    // Empty when the restart succeeds; else the start of its error's text.
    std::string failure;
    std::uint32_t code;
    std::vector<ServiceControl> controls;
    int runs;
  };
  // The other party's act, run once after the restart's first query.
  const auto afterFirstQuery = [](std::function<void(ServiceMachine&)> act) {
    return [act](ServiceMachine& m) {
      m.seen.afterQuery = [&m, act](const ServiceStatus&) {
        if (m.seen.queries.size() == 1) act(m);
      };
    };
  };
  // Stops through another handle and waits until stopped, so the restart's stop that follows finds
  // a stopped service.
  const auto stopByOther = [](ServiceMachine& m) {
    std::unique_ptr<Service> other = m.OpenDirectly();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->Stop());
    ASSERT_TRUE(m.State().WaitForState(kServiceName, ServiceState::kStopped, kWait));
  };
  // Starts through another handle and waits until running, so the restart's start that follows
  // finds a running service.
  const auto startByOther = [](ServiceMachine& m) {
    std::unique_ptr<Service> other = m.OpenDirectly();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->Start({}));
    ASSERT_TRUE(m.State().WaitForState(kServiceName, ServiceState::kRunning, kWait));
  };
  // Stopped by another: the recorded stop is the other party's, and 2 runs are the first start
  // plus the restart's. Started by another: no controls, and the single run is the other party's
  // start, since the restart's own start found it running.
  const std::vector<Case> cases = {
      {"stopped by another between the query and the stop control", true,
       afterFirstQuery(stopByOther), "", 0, kOneStop, 2},
      {"started by another between the query and the start",
       false,
       afterFirstQuery(startByOther),
       "",
       0,
       {},
       1},
      {"stop refused as not active while the service still runs: sent again", true,
       [](ServiceMachine& m) {
         // A not-active refusal while the service still runs is sent again. Only the stop that
         // reached the service is recorded, and the restart's start makes the second run.
         m.State().FailNext(SimServiceOperation::kStop, windows::kErrorServiceNotActive);
       },
       "", 0, kOneStop, 2},
      {"start refused as already running while the service stays stopped",
       false,
       [](ServiceMachine& m) {
         // The manager claims already running but the service never ran (0 runs). The controller
         // does not take that claim: its wait sees stopped and fails with the fall-back message.
         m.State().FailNext(SimServiceOperation::kStart, windows::kErrorServiceAlreadyRunning);
       },
       "WireGuard tunnel service stopped before reaching running state",
       0,
       {},
       0},
      {"stop refused as not accepted now",
       true,
       [](ServiceMachine& m) {
         // A refusal other than the two races fails the restart at once, with the code kept and
         // the service still on its only run.
         m.State().FailNext(SimServiceOperation::kStop, windows::kErrorServiceCannotAcceptCtrl);
       },
       "stopping WireGuard tunnel service: ",
       windows::kErrorServiceCannotAcceptCtrl,
       {},
       1},
      {"start refused as disabled",
       false,
       [](ServiceMachine& m) {
         m.State().FailNext(SimServiceOperation::kStart, windows::kErrorServiceDisabled);
       },
       "starting WireGuard tunnel service: ",
       windows::kErrorServiceDisabled,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceMachine machine;
    if (c.running) {
      machine.InstallRunning();
    } else {
      machine.Install();
    }
    c.arrange(machine);

    Result<void> restarted = machine.Controller().Restart(Context::Background());

    // An empty failure means success, and then the service must be running at the end; otherwise
    // the error text must start with the expected step.
    if (c.failure.empty()) {
      EXPECT_TRUE(restarted) << restarted.error().Text();
      EXPECT_EQ(machine.StateNow(), ServiceState::kRunning);
    } else {
      ASSERT_FALSE(restarted);
      EXPECT_THAT(restarted.error().Text(), StartsWith(c.failure));
      if (c.code != 0) {
        EXPECT_TRUE(windows::HasWindowsCode(restarted.error(), c.code)) << restarted.error().Text();
      }
    }
    EXPECT_EQ(machine.Controls(), c.controls);
    EXPECT_EQ(machine.program.Runs(), c.runs);
    EXPECT_EQ(machine.OpenHandles(), 0);
  }
}

// At the poll interval the tunnel backend uses, the k-th status query comes no
// earlier than k intervals after the wait began: no query comes between ticks,
// and ticks missed while the machine was busy are not made up in a burst.
TEST(NativeTunnelControllerRestart, StopPollsAtTheInterval) {
  constexpr auto kInterval = 200ms;
  ServiceMachine machine;
  machine.InstallRunning({.holdsStopPending = true});
  std::unique_ptr<Service> service = machine.OpenObserved();
  ASSERT_NE(service, nullptr);
  const Clock::time_point began = Clock::now();
  machine.seen.afterQuery = [&](const ServiceStatus&) {
    if (Clock::now() - began >= 700ms) machine.program.FinishStop();
  };

  // stop is called on the test's own observed handle, so no connection is made here and every
  // query it makes is recorded.
  ASSERT_TRUE(machine.Controller(kInterval).stop(Context::Background(), *service));
  const Clock::duration elapsed = Clock::now() - began;

  const std::vector<Query>& queries = machine.seen.queries;
  ASSERT_GE(queries.size(), 3U);
  EXPECT_LE(static_cast<std::int64_t>(queries.size()), elapsed / kInterval + 1);
  for (std::size_t k = 0; k < queries.size(); ++k)
    EXPECT_GE(queries[k].at - began, static_cast<std::int64_t>(k) * kInterval) << "query " << k;
  EXPECT_EQ(queries.back().status.state, ServiceState::kStopped);
  EXPECT_EQ(machine.Controls(), kOneStop);
}

// ---------------------------------------------------------------------------
// The live adapter.

Key KeyFromHex(std::string_view hex) {
  // On bad hex or a wrong length the expectation fails and an all-zero key is returned.
  Key key{};
  const Result<std::vector<std::uint8_t>> bytes = HexDecode(hex);
  EXPECT_TRUE(bytes && bytes->size() == key.size()) << hex;
  if (bytes && bytes->size() == key.size()) std::ranges::copy(*bytes, key.begin());
  return key;
}

// RFC 7748, section 6.1: Alice's private key and its public key.
const Key kPrivate = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// The public key paired with kPrivate, in Base64 as LiveState reports it. The driver derives it
// from the private key that Run sets.
const std::string kPublic =
    Base64Encode(KeyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));

Key Filled(std::uint8_t byte) {
  Key key;
  key.fill(byte);
  return key;
}
const Key kPeerA = Filled(0xaa);
const Key kPeerB = Filled(0xbb);
const Key kPreshared = Filled(0x3c);

// A distinct key for each number.
Key NumberedKey(std::size_t n) {
  // n goes into the two low bytes, so keys stay distinct for every n below 65536, which covers the
  // 4097 peers of LimitsOfPeersAndRoutes.
  Key key = Filled(0x5a);
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  return key;
}

// A failed parse fails the expectation and yields a default prefix, so a typo shows up as a test
// failure.
IPPrefix P(std::string_view text) {
  Result<IPPrefix> prefix = IPPrefix::Parse(text);
  EXPECT_TRUE(prefix) << text;
  return prefix.value_or(IPPrefix());
}

// The n-th /32 of 10.0.0.0/8.
AdapterAllowedIP Host(std::size_t n) {
  return AdapterAllowedIP::From(
      P(Format("10.%d.%d.%d/32", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff)));
}

// Positional fields, as kTwoPeers uses them. An empty presharedKey leaves the peer without the
// preshared key flag.
struct DriverPeer {
  Key publicKey{};
  std::vector<std::string_view> allowedIPs{};
  std::optional<Key> presharedKey{};
  std::uint16_t keepalive = 0;
};

// A simulated driver with the tunnel's adapter up and running what a test
// gives it.
class LiveAdapter {
 public:
  // Creates the tunnel's adapter on the simulated driver and sets it up. This creator's handle
  // stays open, so one handle is always the baseline.
  LiveAdapter() {
    Result<std::unique_ptr<windows::WireGuardAdapter>> created =
        driver_.CreateAdapter(kName, "WireGuard", std::nullopt);
    EXPECT_TRUE(created);
    if (!created) return;
    adapter_ = std::move(*created);
    EXPECT_TRUE(adapter_->SetState(windows::AdapterState::kUp));
  }

  // Sets the interface (Alice's private key, listen port 51820) and these
  // peers, as the tunnel runtime does.
  void Run(const std::vector<DriverPeer>& peers) {
    // Replaces all peers, and each peer's allowed IPs. The keepalive flag is always set, so a
    // stored 0 is flagged too.
    AdapterConfiguration set;
    set.iface.flags = windows::kInterfaceHasPrivateKey | windows::kInterfaceHasListenPort |
                      windows::kInterfaceReplacePeers;
    set.iface.privateKey = windows::SecretKeyMaterial(kPrivate);
    set.iface.listenPort = 51820;
    for (const DriverPeer& given : peers) {
      AdapterPeer& peer = set.peers.emplace_back();
      peer.flags = windows::kPeerHasPublicKey | windows::kPeerHasPersistentKeepalive |
                   windows::kPeerReplaceAllowedIPs;
      peer.publicKey = given.publicKey;
      peer.persistentKeepalive = given.keepalive;
      if (given.presharedKey) {
        peer.flags |= windows::kPeerHasPresharedKey;
        peer.presharedKey = windows::SecretKeyMaterial(*given.presharedKey);
      }
      for (std::string_view allowed : given.allowedIPs)
        peer.allowedIPs.push_back(AdapterAllowedIP::From(P(allowed)));
    }
    // The encoded configuration carries the private key, so it is held in SecretBytes for as long
    // as the adapter reads it.
    Result<std::vector<std::uint8_t>> bytes = windows::EncodeAdapterConfiguration(set);
    ASSERT_TRUE(bytes);
    const SecretBytes held(std::move(*bytes));
    ASSERT_TRUE(adapter_->SetConfiguration(held.Data()));
  }

  windows::SimDriverState& Driver() { return *driver_.State(); }
  // 0 when no adapter of the name exists.
  std::size_t OpenHandles() const {
    const std::optional<windows::SimAdapterInfo> info = driver_.State()->Adapter(kName);
    return info ? info->openHandles : 0;
  }

  // A fresh controller for each read. Its service manager connector has a state of its own, so no
  // service is involved.
  Result<liveTunnelState> LiveState(const Context& ctx = Context::Background(),
                                    std::string name = std::string(kName)) {
    return nativeTunnelController(std::move(name), kPoll, scm_, driver_).LiveState(ctx);
  }

 private:
  windows::SimWireGuardDriver driver_;
  windows::SimServiceManagerConnector scm_{std::make_shared<SimServiceManagerState>()};
  std::unique_ptr<windows::WireGuardAdapter> adapter_;
};

// The two peers most tests start from.
const std::vector<DriverPeer> kTwoPeers = {
    {kPeerA, {"10.0.0.2/32"}, kPreshared, 25},
    {kPeerB, {"10.0.1.0/24", "fd00:1::/64"}, std::nullopt, 0},
};

// Every field of both peers comes from the driver. A peer without a preshared key reports it as
// absent with all-zero bytes.
TEST(NativeTunnelControllerLiveState, ReadsWhatTheDriverRuns) {
  LiveAdapter adapter;
  adapter.Run(kTwoPeers);

  Result<liveTunnelState> live = adapter.LiveState();

  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->publicKey, kPublic);
  EXPECT_EQ(live->listenPort, 51820);
  EXPECT_TRUE(live->hasListenPort);
  ASSERT_EQ(live->peers.size(), 2U);

  const livePeerState& a = live->peers[0];
  EXPECT_EQ(a.publicKey, Base64Encode(kPeerA));
  EXPECT_TRUE(a.hasPresharedKey);
  EXPECT_EQ(a.presharedKey.Bytes(), kPreshared);
  EXPECT_EQ(a.allowedIPs, std::vector<IPPrefix>{P("10.0.0.2/32")});
  EXPECT_EQ(a.persistentKeepalive, 25);

  const livePeerState& b = live->peers[1];
  EXPECT_EQ(b.publicKey, Base64Encode(kPeerB));
  EXPECT_FALSE(b.hasPresharedKey);
  EXPECT_EQ(b.presharedKey.Bytes(), Key{});
  EXPECT_EQ(b.allowedIPs, (std::vector<IPPrefix>{P("10.0.1.0/24"), P("fd00:1::/64")}));
  EXPECT_EQ(b.persistentKeepalive, 0);

  // The controller's own adapter handle is closed after the read.
  EXPECT_EQ(adapter.OpenHandles(), 1U) << "only the creator's handle is left";
}

// Peers come back in the order the driver reports them, not sorted by key.
TEST(NativeTunnelControllerLiveState, PeersKeepTheDriverOrder) {
  LiveAdapter adapter;
  adapter.Run({{.publicKey = kPeerB, .allowedIPs = {"10.0.0.2/32"}},
               {.publicKey = kPeerA, .allowedIPs = {"10.0.0.1/32"}}});

  Result<liveTunnelState> live = adapter.LiveState();

  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_EQ(live->peers.size(), 2U);
  EXPECT_EQ(live->peers[0].publicKey, Base64Encode(kPeerB));
  EXPECT_EQ(live->peers[1].publicKey, Base64Encode(kPeerA));
}

// Canonical order: every IPv4 prefix first, an IPv4-mapped prefix counting as IPv6; addresses
// compared as numbers; equal addresses with the shorter length first.
TEST(NativeTunnelControllerLiveState, AllowedIPsComeInCanonicalOrder) {
  struct Case {
    std::string what;
    std::vector<std::string_view> reported;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"by address", {"10.0.0.2/32", "10.0.0.1/32"}, {"10.0.0.1/32", "10.0.0.2/32"}},
      {"IPv6 after every IPv4",
       {"fd00::/64", "192.168.0.0/16", "::/0", "10.0.0.0/8"},
       {"10.0.0.0/8", "192.168.0.0/16", "::/0", "fd00::/64"}},
      {"an IPv4-mapped prefix is IPv6",
       {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
       {"10.0.0.0/8", "::ffff:10.0.0.0/104"}},
      {"numerically, not as text",
       {"10.0.0.10/32", "10.0.0.9/32", "9.0.0.0/8"},
       {"9.0.0.0/8", "10.0.0.9/32", "10.0.0.10/32"}},
      {"equal addresses by length",
       {"10.0.0.0/16", "10.0.0.0/8", "fd00::/64", "fd00::/16"},
       {"10.0.0.0/8", "10.0.0.0/16", "fd00::/16", "fd00::/64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveAdapter adapter;
    adapter.Run({{.publicKey = kPeerA, .allowedIPs = c.reported}});

    Result<liveTunnelState> live = adapter.LiveState();

    ASSERT_TRUE(live) << live.error().Text();
    ASSERT_EQ(live->peers.size(), 1U);
    std::vector<IPPrefix> expected;
    for (std::string_view text : c.expected)
      expected.push_back(P(text));
    EXPECT_EQ(live->peers[0].allowedIPs, expected);
  }
}

// Each way the driver can fail or report something the controller must not
// take: the exact message, the Windows code kept where there is one, and the
// adapter handle closed.
TEST(NativeTunnelControllerLiveState, RefusesWhatTheDriverReportsWrongly) {
  using Change = std::function<void(AdapterConfiguration&)>;
  struct Case {
    std::string what;
    std::function<void(windows::SimDriverState&)> arrange;
    std::string message;
    std::optional<std::uint32_t> code;
  };
  const auto reporting = [](Change change) {
    return [change](windows::SimDriverState& driver) {
      driver.AddReportChange(std::string(kName), change);
    };
  };
  const auto failing = [](SimDriverOperation operation, std::uint32_t code) {
    return [=](windows::SimDriverState& driver) { driver.FailNext(operation, code); };
  };
  // The expected message is the step's text followed by the Windows error's own text, so the code
  // is named twice: as text and kept as a code.
  const auto windowsText = [](std::uint32_t code) { return windows::WindowsError(code).Text(); };
  const std::vector<Case> cases = {
      {"open fails", failing(SimDriverOperation::kOpenAdapter, windows::kErrorAccessDenied),
       "opening WireGuardNT adapter: " + windowsText(windows::kErrorAccessDenied),
       windows::kErrorAccessDenied},
      {"state unreadable", failing(SimDriverOperation::kGetState, windows::kErrorInvalidHandle),
       "reading WireGuardNT adapter state: " + windowsText(windows::kErrorInvalidHandle),
       windows::kErrorInvalidHandle},
      {"adapter down",
       [](windows::SimDriverState& driver) {
         driver.ReportState(std::string(kName), windows::AdapterState::kDown);
       },
       "live WireGuardNT adapter is not up", std::nullopt},
      {"configuration unreadable",
       failing(SimDriverOperation::kGetConfiguration, windows::kErrorMoreData),
       "reading WireGuardNT adapter config: " + windowsText(windows::kErrorMoreData),
       windows::kErrorMoreData},
      {"no public key flag", reporting([](AdapterConfiguration& r) {
         r.iface.flags &= ~windows::kInterfaceHasPublicKey;
       }),
       "live WireGuardNT adapter has no public identity", std::nullopt},
      {"no listen port flag", reporting([](AdapterConfiguration& r) {
         r.iface.flags &= ~windows::kInterfaceHasListenPort;
       }),
       "live WireGuardNT adapter has no listen port", std::nullopt},
      {"all-zero public key", reporting([](AdapterConfiguration& r) { r.iface.publicKey = {}; }),
       "live WireGuardNT adapter public identity is invalid", std::nullopt},
      {"peer without public key flag",
       reporting([](AdapterConfiguration& r) { r.peers[1].flags &= ~windows::kPeerHasPublicKey; }),
       "live peer 1 has no public key", std::nullopt},
      {"unknown family",
       reporting([](AdapterConfiguration& r) { r.peers[1].allowedIPs[1].family = 99; }),
       "live peer 1 route 1 has unknown address family", std::nullopt},
      {"family unset", reporting([](AdapterConfiguration& r) {
         r.peers[0].allowedIPs[0].family = windows::kAddressFamilyUnspecified;
       }),
       "live peer 0 route 0 has unknown address family", std::nullopt},
      {"IPv4 host bits", reporting([](AdapterConfiguration& r) {
         r.peers[0].allowedIPs[0] = AdapterAllowedIP::From(P("10.0.0.1/24"));
       }),
       "live peer 0 route 0 is not a canonical prefix", std::nullopt},
      {"IPv4 length 33",
       reporting([](AdapterConfiguration& r) { r.peers[0].allowedIPs[0].cidr = 33; }),
       "live peer 0 route 0 is not a canonical prefix", std::nullopt},
      {"IPv6 length 129",
       reporting([](AdapterConfiguration& r) { r.peers[1].allowedIPs[1].cidr = 129; }),
       "live peer 1 route 1 is not a canonical prefix", std::nullopt},
      {"IPv6 host bits", reporting([](AdapterConfiguration& r) {
         r.peers[1].allowedIPs[1] = AdapterAllowedIP::From(P("fd00:1::1/64"));
       }),
       "live peer 1 route 1 is not a canonical prefix", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveAdapter adapter;
    adapter.Run(kTwoPeers);
    c.arrange(adapter.Driver());

    Result<liveTunnelState> live = adapter.LiveState();

    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().Text(), c.message);
    if (c.code) {
      EXPECT_TRUE(windows::HasWindowsCode(live.error(), *c.code));
    }
    // Whichever step failed, the controller's handle is closed and only the creator's remains.
    EXPECT_EQ(adapter.OpenHandles(), 1U);
  }
}

// No adapter of that name: the open fails with file not found, and the code is kept behind the
// step message.
TEST(NativeTunnelControllerLiveState, MissingAdapterKeepsTheDriverCode) {
  LiveAdapter adapter;

  Result<liveTunnelState> live = adapter.LiveState(Context::Background(), "tvn-ffffffffff");

  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Text(), "opening WireGuardNT adapter: " +
                                     windows::WindowsError(windows::kErrorFileNotFound).Text());
  EXPECT_TRUE(windows::HasWindowsCode(live.error(), windows::kErrorFileNotFound));
}

// The mesh's limits hold for what the driver runs: 4096 peers and 8192
// allowed IPs summed over them.
TEST(NativeTunnelControllerLiveState, LimitsOfPeersAndRoutes) {
  struct Case {
    std::size_t peers;
    std::size_t routes;   // spread over the peers, the first ones taking one more
    std::string message;  // empty when the state is read
  };
  const std::vector<Case> cases = {
      {4096, 8192, ""},
      {4097, 4097, "live peer count exceeds 4096"},
      {4096, 8193, "live peers exceed the aggregate allowed IP limit"},
      {1, 8192, ""},
      {1, 8193, "live peers exceed the aggregate allowed IP limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%d peers, %d routes", c.peers, c.routes));
    LiveAdapter adapter;
    // The stored configuration stays at one peer; the report change replaces the peers.
    adapter.Run({{.publicKey = kPeerA, .allowedIPs = {"10.0.0.1/32"}}});
    // Reported rather than set: the driver's own bookkeeping of thousands of
    // routes is not what is tested here.
    adapter.Driver().AddReportChange(std::string(kName), [c](AdapterConfiguration& r) {
      r.peers.clear();
      std::size_t route = 0;
      for (std::size_t i = 0; i < c.peers; ++i) {
        AdapterPeer& peer = r.peers.emplace_back();
        peer.flags = windows::kPeerHasPublicKey;
        peer.publicKey = NumberedKey(i);
        // Routes are shared evenly, the first routes % peers peers taking one more. E.g. 8193 over
        // 4096 peers gives peer 0 three routes and every other peer two.
        const std::size_t count = c.routes / c.peers + (i < c.routes % c.peers ? 1 : 0);
        for (std::size_t k = 0; k < count; ++k)
          peer.allowedIPs.push_back(Host(route++));
      }
    });

    Result<liveTunnelState> live = adapter.LiveState();

    if (!c.message.empty()) {
      ASSERT_FALSE(live);
      EXPECT_EQ(live.error().Text(), c.message);
      continue;
    }
    ASSERT_TRUE(live) << live.error().Text();
    ASSERT_EQ(live->peers.size(), c.peers);
    std::size_t routes = 0;
    for (const livePeerState& peer : live->peers) {
      routes += peer.allowedIPs.size();
      EXPECT_TRUE(std::ranges::is_sorted(peer.allowedIPs));
    }
    EXPECT_EQ(routes, c.routes);
    // The last peer's key shows that no peer was dropped and the driver's order was kept.
    EXPECT_EQ(live->peers.back().publicKey, Base64Encode(NumberedKey(c.peers - 1)));
  }
}

// The keepalive is the value the driver holds, whatever its flag says.
TEST(NativeTunnelControllerLiveState, KeepaliveIsTheValueWhateverTheFlag) {
  // `stored` is the keepalive Run sets. The first case reports 25 through ReportKeepalive; the
  // second sets the flag on a stored 0; the third keeps Run's stored 40.
  struct Case {
    std::string what;
    std::uint16_t stored;
    std::function<void(windows::SimDriverState&)> arrange;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"value without flag", 0,
       [](windows::SimDriverState& driver) {
         driver.ReportKeepalive(std::string(kName), kPeerA, 25);
       },
       25},
      {"flag without value", 0,
       [](windows::SimDriverState& driver) {
         driver.AddReportChange(std::string(kName), [](AdapterConfiguration& r) {
           r.peers[0].flags |= windows::kPeerHasPersistentKeepalive;
         });
       },
       0},
      {"value with flag", 40, [](windows::SimDriverState&) {}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveAdapter adapter;
    adapter.Run({{kPeerA, {"10.0.0.1/32"}, std::nullopt, c.stored}});
    c.arrange(adapter.Driver());

    Result<liveTunnelState> live = adapter.LiveState();

    ASSERT_TRUE(live) << live.error().Text();
    ASSERT_EQ(live->peers.size(), 1U);
    EXPECT_EQ(live->peers[0].persistentKeepalive, c.expected);
  }
}

// The first peer still holds its key but loses the flag, and is then reported as absent with
// zeroed bytes. The second peer gains the flag over zero bytes, and is reported present with those
// zero bytes.
TEST(NativeTunnelControllerLiveState, PresharedKeyFollowsItsFlag) {
  LiveAdapter adapter;
  adapter.Run(kTwoPeers);
  // The first peer's key is there but not flagged; the second is flagged
  // with key bytes the driver holds as zero.
  adapter.Driver().AddReportChange(std::string(kName), [](AdapterConfiguration& r) {
    r.peers[0].flags &= ~windows::kPeerHasPresharedKey;
    r.peers[1].flags |= windows::kPeerHasPresharedKey;
  });

  Result<liveTunnelState> live = adapter.LiveState();

  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_EQ(live->peers.size(), 2U);
  EXPECT_FALSE(live->peers[0].hasPresharedKey);
  EXPECT_EQ(live->peers[0].presharedKey.Bytes(), Key{});
  EXPECT_TRUE(live->peers[1].hasPresharedKey);
  EXPECT_EQ(live->peers[1].presharedKey.Bytes(), Key{});
}

// The first case cancels before the read, on a name with no adapter. Getting the context's error,
// not the open's, shows that the context is checked before the adapter is opened.
TEST(NativeTunnelControllerLiveState, EndedContextWins) {
  {
    SCOPED_TRACE("ended before the adapter is opened");
    LiveAdapter adapter;
    const CancelContext ctx = WithCancel(Context::Background());
    ctx.cancel();
    // No adapter of that name: opening it would fail otherwise.
    Result<liveTunnelState> live = adapter.LiveState(ctx.context, "tvn-ffffffffff");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().Text(), "context canceled");
    EXPECT_TRUE(live.error().Is(kErrCanceled));
  }
  {
    SCOPED_TRACE("ended while the configuration was read");
    LiveAdapter adapter;
    adapter.Run(kTwoPeers);
    const CancelContext ctx = WithCancel(Context::Background());
    // The cancel happens inside the driver's report, that is while the configuration is being
    // read. The read must still fail as canceled and close its handle.
    adapter.Driver().AddReportChange(std::string(kName),
                                     [&](AdapterConfiguration&) { ctx.cancel(); });
    Result<liveTunnelState> live = adapter.LiveState(ctx.context);
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().Is(kErrCanceled)) << live.error().Text();
    EXPECT_EQ(adapter.OpenHandles(), 1U);
  }
}

// The preshared key must be redacted in every way a peer can be printed: String, the stream
// operator, the gtest printer, Format with %v, and the key alone with %s. Neither its Base64 nor
// its hex form may appear, while the public key is still printed.
TEST(NativeTunnelControllerLiveState, PrintedPeerShowsNoPresharedKey) {
  LiveAdapter adapter;
  adapter.Run(kTwoPeers);
  Result<liveTunnelState> live = adapter.LiveState();
  ASSERT_TRUE(live) << live.error().Text();
  const livePeerState& peer = live->peers[0];
  ASSERT_TRUE(peer.hasPresharedKey);
  ASSERT_EQ(peer.presharedKey.Bytes(), kPreshared) << "the key is there to leak";

  std::ostringstream streamed;
  streamed << peer;
  const std::vector<std::string> printed = {peer.String(), streamed.str(),
                                            ::testing::PrintToString(peer), Format("%v", peer),
                                            Format("%s", peer.presharedKey)};
  for (const std::string& text : printed) {
    EXPECT_THAT(text, ::testing::HasSubstr("[redacted preshared key]"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(Base64Encode(kPreshared))));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(HexEncode(kPreshared))));
  }
  EXPECT_THAT(peer.String(), ::testing::HasSubstr(Base64Encode(kPeerA)));
}

}  // namespace
}  // namespace tvn::windowsbackend
