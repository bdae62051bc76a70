/*
 * Tests the simulated manager against Windows' service state machine. The fixture's resolver maps
 * a service's binary path back to a Program installed under that name. A Program's main records
 * its arguments and run count, reports running with stop and shutdown accepted, and blocks until a
 * stop control arrives. Tests drive it through manager and service handles, then wait with
 * WaitForState and JoinAll before reading status. Failures are set up with FailNext,
 * SetStartFailure, binary paths that resolve to no program, and mains that report differently.
 */
#include "platform/windows/sim/sim_service_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

// A generous upper bound for waits on other threads; a passing test returns as soon as the state
// is reached.
constexpr auto kWait = 10s;

// The fixture's resolver matches on the binaryPathName built here, so only ConfigFor(name) for an
// installed name finds a program, and ConfigFor("missing-program") finds none.
ServiceConfig ConfigFor(const std::string& program) {
  ServiceConfig config;
  config.binaryPathName = "\"C:\\Program Files\\Talvane\\" + program + ".exe\" /service";
  config.displayName = "Talvane " + program;
  return config;
}

// A service program: reports running once started, stops when told, and
// returns the exit code the test chose. It records what it saw.
class Program {
 public:
  // `exit` is what every run returns. With reportRunning false the main returns at once without
  // reporting, so the service goes from start pending straight to stopped.
  explicit Program(std::uint32_t exit = 0, bool reportRunning = true)
      : exit_(exit), reportRunning_(reportRunning) {}

  ServiceMain Main() {
    return ServiceMain{
        .onControl =
            [this](ServiceControl control) {
              std::lock_guard lock(mu_);
              controls_.push_back(control);
              if (control == ServiceControl::kStop) stop_ = true;
              cv_.notify_all();
            },
        .run = [this](const std::vector<std::string>& arguments,
                      ServiceStatusReporter& reporter) -> std::uint32_t {
          {
            std::lock_guard lock(mu_);
            arguments_ = arguments;
            ++runs_;
          }
          if (!reportRunning_) return exit_;
          // A refused report makes the main return 99 instead of waiting for a stop that could
          // never come.
          if (!reporter.Report(ServiceState::kRunning, kAcceptStop | kAcceptShutdown)) return 99;
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stop_; });
          // Cleared so that the next run of this same Program waits for its own stop.
          stop_ = false;
          return exit_;
        }};
  }

  std::vector<std::string> Arguments() const {
    std::lock_guard lock(mu_);
    return arguments_;
  }
  int Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  const std::uint32_t exit_;
  const bool reportRunning_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<ServiceControl> controls_;
  std::vector<std::string> arguments_;
  int runs_ = 0;
};

class SimServiceManagerTest : public ::testing::Test {
 protected:
  SimServiceManagerTest() {
    // A 50 ms start timeout keeps the cannot-start test short. The resolver ignores the service
    // name and compares only binary paths.
    state_->SetStartTimeout(50ms);
    state_->SetProgramResolver(
        [this](const std::string&, const ServiceConfig& config) -> std::optional<ServiceMain> {
          for (auto& [name, program] : programs_) {
            if (config.binaryPathName == ConfigFor(name).binaryPathName) return program->Main();
          }
          return std::nullopt;
        });
    auto manager = SimServiceManagerConnector(state_).Connect();
    EXPECT_TRUE(manager);
    if (manager) manager_ = std::move(*manager);
  }

  // The returned reference stays valid while programs_ grows, because the Program lives behind a
  // unique_ptr.
  Program& Install(const std::string& name, std::uint32_t exit = 0, bool reportRunning = true) {
    programs_.emplace_back(name, std::make_unique<Program>(exit, reportRunning));
    return *programs_.back().second;
  }

  std::unique_ptr<Service> CreateService(const std::string& name) {
    auto service = manager_->Create(name, ConfigFor(name));
    EXPECT_TRUE(service) << (service ? "" : service.error().Text());
    return service ? std::move(*service) : nullptr;
  }

  ServiceState StateOf(Service& service) {
    auto status = service.QueryStatus();
    EXPECT_TRUE(status);
    // On a failed query it returns kPaused, a state none of these mains reports, after EXPECT_TRUE
    // has already recorded the failure.
    return status ? status->state : ServiceState::kPaused;
  }

  // Created before programs_, destroyed after: the state stops and joins the
  // mains before the programs they use go.
  std::vector<std::pair<std::string, std::unique_ptr<Program>>> programs_;
  std::shared_ptr<SimServiceManagerState> state_ = std::make_shared<SimServiceManagerState>();
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(SimServiceManagerTest, StartRunStopFollowsTheStateMachine) {
  Program& program = Install("tunnel");
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);
  EXPECT_EQ(StateOf(*service), ServiceState::kStopped);

  // The arguments reach the main unchanged, as the Arguments check below shows.
  ASSERT_TRUE(service->Start({"tunnel", "--config", "x"}));
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kRunning, kWait));
  auto running = service->QueryStatus();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->controlsAccepted, kAcceptStop | kAcceptShutdown);
  EXPECT_NE(running->processId, 0u);
  EXPECT_EQ(program.Arguments(), (std::vector<std::string>{"tunnel", "--config", "x"}));
  EXPECT_EQ(state_->RunningMains(), std::vector<std::string>{"tunnel"});

  auto stopping = service->Stop();
  ASSERT_TRUE(stopping);
  // Stop returns after the callback has run, so the main may already have returned and the service
  // be stopped.
  EXPECT_TRUE(stopping->state == ServiceState::kStopPending ||
              stopping->state == ServiceState::kStopped);
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kStopped, kWait));
  // Makes sure the first run's thread has ended before the status checks and the second Start.
  state_->JoinAll();
  auto stopped = service->QueryStatus();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32ExitCode, 0u);
  EXPECT_EQ(stopped->processId, 0u);
  EXPECT_EQ(stopped->controlsAccepted, 0u);
  EXPECT_TRUE(state_->RunningMains().empty());
  EXPECT_EQ(state_->Find("tunnel")->controls, std::vector<ServiceControl>{ServiceControl::kStop});

  // It starts again after it stopped.
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kRunning, kWait));
  EXPECT_EQ(program.Runs(), 2);
}

TEST_F(SimServiceManagerTest, ExitCodeOfTheMainIsServiceSpecific) {
  // A return of 42 must come back as kErrorServiceSpecificError with serviceExitCode 42.
  Install("failing", 42);
  auto service = CreateService("failing");
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("failing", ServiceState::kRunning, kWait));
  ASSERT_TRUE(service->Stop());
  ASSERT_TRUE(state_->WaitForState("failing", ServiceState::kStopped, kWait));
  auto status = service->QueryStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->win32ExitCode, kErrorServiceSpecificError);
  EXPECT_EQ(status->serviceExitCode, 42u);
}

TEST_F(SimServiceManagerTest, MainReturningWithoutRunningFallsBackToStopped) {
  // The main returns 7 without ever reporting, so MainReturned takes it from start pending to
  // stopped with the service-specific code.
  Program& program = Install("quitter", 7, /*reportRunning=*/false);
  auto service = CreateService("quitter");
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("quitter", ServiceState::kStopped, kWait));
  state_->JoinAll();
  EXPECT_EQ(program.Runs(), 1);
  auto status = service->QueryStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->win32ExitCode, kErrorServiceSpecificError);
  EXPECT_EQ(status->serviceExitCode, 7u);
  // Stopping it now finds it not active.
  auto stop = service->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Code(), kErrorServiceNotActive);
}

TEST_F(SimServiceManagerTest, ProgramThatCannotStartTimesOut) {
  // Create accepts any configuration; the missing program shows only at Start, which blocks for
  // the fixture's 50 ms.
  auto service = manager_->Create("ghost", ConfigFor("missing-program"));
  ASSERT_TRUE(service);
  const auto before = std::chrono::steady_clock::now();
  auto started = (*service)->Start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Code(), kErrorServiceRequestTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_EQ(StateOf(**service), ServiceState::kStopped);
  EXPECT_TRUE(state_->RunningMains().empty());
}

TEST_F(SimServiceManagerTest, StartFailureHookFailsUntilCleared) {
  Install("tunnel");
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);
  // The hook is set with upper case and cleared below with lower case, which checks that its key
  // ignores case.
  state_->SetStartFailure("TUNNEL", kErrorFileNotFound);
  auto started = service->Start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Code(), kErrorFileNotFound);
  // The rejected Start fails before start pending is set, so the status stays stopped.
  EXPECT_EQ(StateOf(*service), ServiceState::kStopped);
  state_->SetStartFailure("tunnel", std::nullopt);
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kRunning, kWait));
}

TEST_F(SimServiceManagerTest, ErrorCodesOfTheManager) {
  Install("tunnel");
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);

  // Stop of a stopped service.
  auto stop = service->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Code(), kErrorServiceNotActive);

  // Start of a running service.
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kRunning, kWait));
  auto again = service->Start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), kErrorServiceAlreadyRunning);

  // Open of a missing one; names compare without case.
  auto missing = manager_->Open("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), kErrorServiceDoesNotExist);
  // The handle this Open returns is dropped at once, which closes it again.
  EXPECT_TRUE(manager_->Open("TUNNEL"));

  // Create of an existing one.
  auto duplicate = manager_->Create("Tunnel", ConfigFor("tunnel"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Code(), kErrorServiceExists);
}

TEST_F(SimServiceManagerTest, StopIsRefusedWhenNotAccepted) {
  // A main that reports running without accepting stop, then waits to be
  // released by the test.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Emptying programs_ has no effect on the resolver set just below, which replaces the fixture's.
  // The local mu, cv and release must outlive the main; the JoinAll at the end makes sure of that.
  programs_.clear();
  state_->SetProgramResolver([&](const std::string&, const ServiceConfig&) {
    return std::optional<ServiceMain>(
        ServiceMain{.onControl = [](ServiceControl) {},
                    .run = [&](const std::vector<std::string>&,
                               ServiceStatusReporter& reporter) -> std::uint32_t {
                      // Reports running with controlsAccepted 0, so every Stop must be refused.
                      if (!reporter.Report(ServiceState::kRunning, 0)) return 1;
                      std::unique_lock lock(mu);
                      cv.wait(lock, [&] { return release; });
                      return 0;
                    }});
  });
  auto service = CreateService("stubborn");
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("stubborn", ServiceState::kRunning, kWait));
  auto stop = service->Stop();
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Code(), kErrorServiceCannotAcceptCtrl);
  // A refused stop is not recorded as a delivered control.
  EXPECT_TRUE(state_->Find("stubborn")->controls.empty());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(state_->WaitForState("stubborn", ServiceState::kStopped, kWait));
  state_->JoinAll();
}

TEST_F(SimServiceManagerTest, DeleteMarksUntilStoppedAndEveryHandleClosed) {
  Install("tunnel");
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);
  auto second = manager_->Open("tunnel");
  ASSERT_TRUE(second);
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kRunning, kWait));

  ASSERT_TRUE(service->Delete());
  EXPECT_TRUE(state_->Find("tunnel")->markedForDelete);
  // The mark is on the shared entry, so deleting through the second handle fails as well.
  auto twice = (*second)->Delete();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Code(), kErrorServiceMarkedForDelete);
  auto recreate = manager_->Create("tunnel", ConfigFor("tunnel"));
  ASSERT_FALSE(recreate);
  EXPECT_EQ(recreate.error().Code(), kErrorServiceMarkedForDelete);
  auto change = service->SetDescription("x");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().Code(), kErrorServiceMarkedForDelete);

  // Handles closed while it runs: it stays until it stops.
  service.reset();
  second->reset();
  ASSERT_TRUE(state_->Find("tunnel"));
  auto third = manager_->Open("tunnel");
  ASSERT_TRUE(third);
  ASSERT_TRUE((*third)->Stop());
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kStopped, kWait));
  EXPECT_TRUE(state_->Find("tunnel"));  // a handle is still open
  third->reset();
  // Closing the last handle of a stopped, deleted service removes it at once.
  EXPECT_FALSE(state_->Find("tunnel"));
  auto listed = manager_->List();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // The name is free again.
  EXPECT_TRUE(manager_->Create("tunnel", ConfigFor("tunnel")));
}

TEST_F(SimServiceManagerTest, StoppedServiceGoesWhenItsLastHandleCloses) {
  // A service that was never started is stopped, so only its one open handle keeps it after
  // Delete.
  auto service = CreateService("idle");
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Delete());
  EXPECT_TRUE(state_->Find("idle"));
  service.reset();
  EXPECT_FALSE(state_->Find("idle"));
  auto open = manager_->Open("idle");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Code(), kErrorServiceDoesNotExist);
}

TEST_F(SimServiceManagerTest, ConfigurationAndSettingsAreRecorded) {
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);
  auto config = service->QueryConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binaryPathName, ConfigFor("tunnel").binaryPathName);

  ServiceConfig changed = ConfigFor("other");
  changed.startType = kServiceAutoStart;
  changed.dependencies = {"Nsi", "TcpIp"};
  ASSERT_TRUE(service->ChangeConfig(changed));
  const RecoveryActions recovery{
      .resetPeriod = 86400s,
      .actions = {{RecoveryActionType::kRestart, 5000ms}, {RecoveryActionType::kNone, 0ms}}};
  ASSERT_TRUE(service->SetDescription("Tunnel of the mesh"));
  ASSERT_TRUE(service->SetDelayedAutoStart(true));
  ASSERT_TRUE(service->SetSidType(kServiceSidTypeUnrestricted));
  ASSERT_TRUE(service->SetRecoveryActions(recovery));
  ASSERT_TRUE(service->SetFailureActionsOnNonCrashFailures(true));

  auto reopened = manager_->Open("tunnel");
  ASSERT_TRUE(reopened);
  auto read = (*reopened)->QueryConfig();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->binaryPathName, changed.binaryPathName);
  EXPECT_EQ(read->startType, kServiceAutoStart);
  EXPECT_EQ(read->dependencies, changed.dependencies);
  const auto record = state_->Find("tunnel");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->settings.description, "Tunnel of the mesh");
  EXPECT_TRUE(record->settings.delayedAutoStart);
  EXPECT_EQ(record->settings.sidType, kServiceSidTypeUnrestricted);
  EXPECT_EQ(record->settings.recoveryActions, recovery);
  EXPECT_TRUE(record->settings.failureActionsOnNonCrashFailures);
  // Two handles are open: the one from Create and the reopened one.
  EXPECT_EQ(record->openHandles, 2);
}

TEST_F(SimServiceManagerTest, AnEmptyAccountInChangeConfigLeavesTheAccount) {
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);
  // SetAccount finds the service whatever the case of its name.
  ASSERT_TRUE(state_->SetAccount("TUNNEL", R"(.\operator)"));
  EXPECT_FALSE(state_->SetAccount("absent", "LocalSystem"));
  // The cases run in order against one service: an empty account keeps the one SetAccount set, a
  // given one replaces it, and a later empty one keeps that replacement.
  const struct {
    std::string given;
    std::string want;
  } cases[] = {
      {"", R"(.\operator)"},
      {"LocalSystem", "LocalSystem"},
      {"", "LocalSystem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ServiceConfig changed = ConfigFor("tunnel");
    changed.serviceStartName = c.given;
    ASSERT_TRUE(service->ChangeConfig(changed));
    auto read = service->QueryConfig();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->serviceStartName, c.want);
  }
}

TEST_F(SimServiceManagerTest, InjectedFailuresHitTheNextCallOfTheirKindOnly) {
  Install("tunnel");
  auto service = CreateService("tunnel");
  ASSERT_TRUE(service);
  struct Case {
    SimServiceOperation operation;
    std::function<std::optional<Error>()> call;
  };
  auto errorOf = [](const auto& result) -> std::optional<Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Each case queues one failure and makes its call twice. The first call must fail with the code
  // and the second succeed, so each FailNext is used up by exactly one call.
  const std::vector<Case> cases = {
      {SimServiceOperation::kConnect,
       [&] { return errorOf(SimServiceManagerConnector(state_).Connect()); }},
      {SimServiceOperation::kOpen, [&] { return errorOf(manager_->Open("tunnel")); }},
      {SimServiceOperation::kCreate, [&] { return errorOf(manager_->Create("new", {})); }},
      {SimServiceOperation::kList, [&] { return errorOf(manager_->List()); }},
      {SimServiceOperation::kQueryStatus, [&] { return errorOf(service->QueryStatus()); }},
      {SimServiceOperation::kQueryConfig, [&] { return errorOf(service->QueryConfig()); }},
      {SimServiceOperation::kChangeConfig,
       [&] { return errorOf(service->ChangeConfig(ConfigFor("tunnel"))); }},
      {SimServiceOperation::kChangeConfig2, [&] { return errorOf(service->SetSidType(1)); }},
  };
  for (const auto& c : cases) {
    state_->FailNext(c.operation, kErrorAccessDenied);
    const auto failed = c.call();
    ASSERT_TRUE(failed) << static_cast<int>(c.operation);
    EXPECT_EQ(failed->Code(), kErrorAccessDenied);
    // The failed Create leaves no entry; the second, successful call then creates "new".
    if (c.operation == SimServiceOperation::kCreate) {
      EXPECT_FALSE(state_->Find("new"));  // the failed create changed nothing
    }
    EXPECT_FALSE(c.call()) << static_cast<int>(c.operation);
  }

  // Start, Stop and Delete are checked apart because a success changes the service, and each
  // failed call must leave it as it was.
  state_->FailNext(SimServiceOperation::kStart, kErrorAccessDenied);
  auto start = service->Start({});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Code(), kErrorAccessDenied);
  EXPECT_EQ(StateOf(*service), ServiceState::kStopped);
  ASSERT_TRUE(service->Start({}));
  ASSERT_TRUE(state_->WaitForState("tunnel", ServiceState::kRunning, kWait));
  state_->FailNext(SimServiceOperation::kStop, kErrorAccessDenied);
  auto stop = service->Stop();
  ASSERT_FALSE(stop);
  // The failed Stop neither moved the state nor recorded a control.
  EXPECT_EQ(StateOf(*service), ServiceState::kRunning);
  EXPECT_TRUE(state_->Find("tunnel")->controls.empty());
  state_->FailNext(SimServiceOperation::kDelete, kErrorAccessDenied);
  EXPECT_FALSE(service->Delete());
  EXPECT_FALSE(state_->Find("tunnel")->markedForDelete);
}

TEST_F(SimServiceManagerTest, ConcurrentStartsAndStopsKeepTheStateMachine) {
  constexpr int kServices = 3;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  for (int i = 0; i < kServices; ++i) {
    Install("tunnel" + std::to_string(i));
    ASSERT_TRUE(CreateService("tunnel" + std::to_string(i)));
  }
  std::atomic<int> starts{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto manager = SimServiceManagerConnector(state_).Connect();
      if (!manager) {
        ++unexpected;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        // (t + round) % kServices spreads the threads over the services, so several hit the same
        // one at once; thread 1 in round 4 uses tunnel2.
        const std::string name = "tunnel" + std::to_string((t + round) % kServices);
        auto service = (*manager)->Open(name);
        if (!service) {
          ++unexpected;
          continue;
        }
        // A Start may fail only with already-running. A Stop may fail only with not-active, or
        // cannot-accept when the service is starting, already stopping, or running with no stop
        // accepted.
        if (auto started = (*service)->Start({}); started) {
          ++starts;
        } else if (started.error().Code() != kErrorServiceAlreadyRunning) {
          ++unexpected;
        }
        if (auto stopped = (*service)->Stop(); !stopped) {
          const auto code = stopped.error().Code();
          if (code != kErrorServiceNotActive && code != kErrorServiceCannotAcceptCtrl) {
            ++unexpected;
          }
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(starts.load(), 0);

  // Every service can still be brought to a clean stop, and every run the
  // starts counted ran its main once.
  int runs = 0;
  for (int i = 0; i < kServices; ++i) {
    const std::string name = "tunnel" + std::to_string(i);
    auto service = manager_->Open(name);
    ASSERT_TRUE(service);
    // A run still starting reaches running (its main reports it at once);
    // one stopping reaches stopped.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Polls through pending states until the deadline, since another thread's Start or Stop may
    // still be finishing.
    ServiceState now = StateOf(**service);
    while ((now == ServiceState::kStartPending || now == ServiceState::kStopPending) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      now = StateOf(**service);
    }
    if (now == ServiceState::kRunning) {
      ASSERT_TRUE((*service)->Stop());
    }
    ASSERT_TRUE(state_->WaitForState(name, ServiceState::kStopped, kWait));
  }
  state_->JoinAll();
  for (const auto& [name, program] : programs_)
    runs += program->Runs();
  // Each successful Start ran its main exactly once: every service here resolves to a program and
  // no start failure is set.
  EXPECT_EQ(runs, starts.load());
  EXPECT_TRUE(state_->RunningMains().empty());
}

}  // namespace
}  // namespace tvn::windows
