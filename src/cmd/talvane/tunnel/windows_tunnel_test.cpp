/*
 * Tests ensuring, installing, starting and stopping a tunnel service against a simulated Service
 * Control Manager and a simulated protected config store. ObservedConnector wraps the simulated
 * connector, and ObservedManager and ObservedService wrap what it hands out, so that every manager
 * and service call is counted and an action the test chose can run just before the n-th call of an
 * operation: a queued failure, or a move by another party through a handle of its own.
 * TunnelPrograms is the simulated manager's program resolver: from a service's command line it
 * decides whether a program runs and how it behaves, and its Release ends every wait its programs
 * hold. The fixture wires both into one simulated manager state and joins every program before it
 * goes.
 */
#include "cmd/talvane/tunnel/windows_tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "core/enrollment/invite.h"
#include "platform/windows/command_line.h"
#include "platform/windows/path.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/sim_config_store_test.h"
#include "platform/windows/tunnel_bootstrap.h"
#include "platform/windows/tunnel_name.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::FileOperation;
using windows::ServiceConfig;
using windows::ServiceControl;
using windows::ServiceMain;
using windows::ServiceState;
using windows::SimServiceOperation;
using windows::SimServiceRecord;

// Short so that waits end soon after the state changes and expectStillWaiting sees three more
// status reads within milliseconds.
constexpr auto kPoll = 5ms;
// Long enough for anything that is meant to happen.
constexpr auto kWait = 10s;
// The default listen port of testEnrollment, so stored configs can be checked against it.
constexpr std::uint16_t kListenPort = 51820;
// The path the simulated files report as this executable; expectedConfig and TunnelPrograms both
// use it, so only a command line naming it gets a program that runs.
constexpr std::string_view kExecutable = windows::kSimDefaultExecutablePath;

// Same index, same key: the SHA-256 of a text holding the index is copied into the key and
// clamped, so a test can compare a stored private key with testPrivateKey(1).
Key25519 testPrivateKey(std::uint32_t index) {
  const Sha256Digest digest = Sha256("windows tunnel test key " + std::to_string(index));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  return key;
}

// A dual-stack enrollment made from `index`.
meshprofile::Enrollment testEnrollment(std::uint32_t index,
                                       const meshprofile::EnrollmentOptions& options = {
                                           .ListenPort = kListenPort}) {
  char token[40];
  // The index fills the first group as eight hex digits and index * 7919 the last twelve, so each
  // index gives its own token; index 1 gives "00000001-0000-4000-8000-000000001eef". The 36
  // characters and terminator fit the 40-byte buffer.
  std::snprintf(token, sizeof token, "%08x-0000-4000-8000-%012x", index, index * 7919u);
  const Result<enrollment::Invite> invite = enrollment::ParseInvite(token);
  EXPECT_TRUE(invite) << invite.error().Text();
  // On failure the EXPECT records it and value_or hands back a default, so the test goes on and
  // fails on its own checks.
  Result<meshprofile::Enrollment> made = meshprofile::NewWithOptions(
      "https://talvane.example.net", Time::FromUnix(1714979289, 0),
      invite.value_or(enrollment::Invite{}), testPrivateKey(index), options);
  EXPECT_TRUE(made) << made.error().Text();
  return made.value_or(meshprofile::Enrollment{});
}

// The service name the tests look records up by in the simulated manager.
std::string serviceNameOf(std::string_view tunnel) {
  return "WireGuardTunnel$" + std::string(tunnel);
}

// The expected command line: the executable, the tunnel service word and the configuration path,
// composed as the code under test is checked to compose it.
std::string commandLineFor(std::string_view executable, std::string_view configPath) {
  const std::array<std::string, 2> words = {"windows-tunnel-service", std::string(configPath)};
  return windows::ComposeCommandLine(executable, words);
}

// Lets EXPECT_EQ compare a whole error message, and shows "(success)" when the call did not fail.
std::string errorText(const Result<void>& result) {
  return result ? "(success)" : result.error().Text();
}

// Checks every millisecond until `done` holds or kWait has passed; returns false on timeout
// instead of failing, so the caller's EXPECT reports it.
bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the service manager calls made through it and runs an action the
// test chose just before the n-th call of an operation (a failure queued on
// the simulated manager, or another party's move).
class ObservedConnector : public windows::ServiceManagerConnector {
 public:
  // state_ is declared before inner_ and so is set first; inner_ then shares that state, which is
  // the one the fixture and its direct handles use.
  explicit ObservedConnector(std::shared_ptr<windows::SimServiceManagerState> state)
      : state_(std::move(state)), inner_(state_) {}

  // Runs `action` before the `nth` call of `operation` from now on.
  void Before(SimServiceOperation operation, int nth, std::function<void()> action) {
    std::lock_guard lock(mu_);
    // Counts are absolute: with three QueryStatus calls made so far, Before(kQueryStatus, 2, ...)
    // runs its action before the fifth. operator[] starts an unseen operation at zero.
    actions_.push_back({operation, calls_[operation] + nth, std::move(action)});
  }
  // Makes the `nth` call of `operation` from now on fail with `code`.
  void Fail(SimServiceOperation operation, int nth, std::uint32_t code) {
    // The failure is queued on the simulated state just before the n-th call, so that call is the
    // one that consumes it; the lambda holds a copy of the shared state.
    Before(operation, nth, [state = state_, operation, code] { state->FailNext(operation, code); });
  }
  int Calls(SimServiceOperation operation) const {
    // find rather than operator[], as this method is const; an operation never called reads as 0.
    std::lock_guard lock(mu_);
    const auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
  }

  Result<std::unique_ptr<windows::ServiceManager>> Connect() override;

  // Counts the call and runs the action due at it.
  void Call(SimServiceOperation operation) {
    std::function<void()> due;
    {
      std::lock_guard lock(mu_);
      // Calls can arrive from std::async threads as well as the test thread, so the count and the
      // action list are changed under mu_.
      const int call = ++calls_[operation];
      // Only the first action due at this call runs; a second one registered for the same call is
      // never run, since later calls have higher numbers.
      for (auto it = actions_.begin(); it != actions_.end(); ++it) {
        if (it->operation == operation && it->call == call) {
          due = std::move(it->action);
          actions_.erase(it);
          break;
        }
      }
    }
    // Runs after mu_ is released, so an action that blocks (such as waiting for a state) or calls
    // back into this connector neither holds nor retakes the mutex.
    if (due) due();
  }

 private:
  // An action waiting for one absolute call number of one operation.
  struct Action {
    SimServiceOperation operation;
    int call;
    std::function<void()> action;
  };

  std::shared_ptr<windows::SimServiceManagerState> state_;
  windows::SimServiceManagerConnector inner_;
  mutable std::mutex mu_;
  std::map<SimServiceOperation, int> calls_;
  std::vector<Action> actions_;
};

// Counts each service call before forwarding it unchanged. The four settings calls all count as
// kChangeConfig2, so Fail(kChangeConfig2, 1, ...) hits whichever of them comes first.
class ObservedService : public windows::Service {
 public:
  ObservedService(ObservedConnector& observer, std::unique_ptr<windows::Service> inner)
      : observer_(observer), inner_(std::move(inner)) {}

  Result<windows::ServiceStatus> QueryStatus() override {
    observer_.Call(SimServiceOperation::kQueryStatus);
    return inner_->QueryStatus();
  }
  Result<ServiceConfig> QueryConfig() override {
    observer_.Call(SimServiceOperation::kQueryConfig);
    return inner_->QueryConfig();
  }
  Result<void> ChangeConfig(const ServiceConfig& config) override {
    observer_.Call(SimServiceOperation::kChangeConfig);
    return inner_->ChangeConfig(config);
  }
  Result<void> SetDescription(std::string_view description) override {
    observer_.Call(SimServiceOperation::kChangeConfig2);
    return inner_->SetDescription(description);
  }
  Result<void> SetDelayedAutoStart(bool delayed) override {
    observer_.Call(SimServiceOperation::kChangeConfig2);
    return inner_->SetDelayedAutoStart(delayed);
  }
  Result<void> SetSidType(std::uint32_t sidType) override {
    observer_.Call(SimServiceOperation::kChangeConfig2);
    return inner_->SetSidType(sidType);
  }
  Result<void> SetRecoveryActions(const windows::RecoveryActions& actions) override {
    observer_.Call(SimServiceOperation::kChangeConfig2);
    return inner_->SetRecoveryActions(actions);
  }
  Result<void> Start(const std::vector<std::string>& arguments) override {
    observer_.Call(SimServiceOperation::kStart);
    return inner_->Start(arguments);
  }
  Result<windows::ServiceStatus> Stop() override {
    observer_.Call(SimServiceOperation::kStop);
    return inner_->Stop();
  }
  Result<void> Delete() override {
    observer_.Call(SimServiceOperation::kDelete);
    return inner_->Delete();
  }

 private:
  ObservedConnector& observer_;
  std::unique_ptr<windows::Service> inner_;
};

// Counts manager calls and wraps each service it opens or creates, so calls on those services are
// counted too; List results need no wrapping.
class ObservedManager : public windows::ServiceManager {
 public:
  ObservedManager(ObservedConnector& observer, std::unique_ptr<windows::ServiceManager> inner)
      : observer_(observer), inner_(std::move(inner)) {}

  Result<std::unique_ptr<windows::Service>> Open(std::string_view name) override {
    observer_.Call(SimServiceOperation::kOpen);
    return wrap(inner_->Open(name));
  }
  Result<std::unique_ptr<windows::Service>> Create(std::string_view name,
                                                   const ServiceConfig& config) override {
    observer_.Call(SimServiceOperation::kCreate);
    return wrap(inner_->Create(name, config));
  }
  Result<std::vector<std::string>> List() override {
    observer_.Call(SimServiceOperation::kList);
    return inner_->List();
  }

 private:
  // An error passes through as it came, so its Windows code stays visible to HasWindowsCode.
  Result<std::unique_ptr<windows::Service>> wrap(Result<std::unique_ptr<windows::Service>> opened) {
    if (!opened) return opened.error();
    return std::unique_ptr<windows::Service>(
        std::make_unique<ObservedService>(observer_, std::move(*opened)));
  }

  ObservedConnector& observer_;
  std::unique_ptr<windows::ServiceManager> inner_;
};

Result<std::unique_ptr<windows::ServiceManager>> ObservedConnector::Connect() {
  // Counted before connecting, so a failure queued for a kConnect call is met by the inner
  // connect.
  Call(SimServiceOperation::kConnect);
  Result<std::unique_ptr<windows::ServiceManager>> connected = inner_.Connect();
  if (!connected) return connected.error();
  return std::unique_ptr<windows::ServiceManager>(
      std::make_unique<ObservedManager>(*this, std::move(*connected)));
}

// How the program a tunnel service runs behaves.
enum class Behaviour {
  // Reports running and stops when told.
  kRuns,
  // Reports running, but once told to stop it stays stop pending until the
  // test releases it.
  kHangsWhenStopping,
  // Stays start pending until the test releases it, then ends without ever
  // having run.
  kFallsBackToStopped,
  // Never reaches its dispatcher: Start fails once the start timeout passes.
  kNeverStarts,
};

// The programs of the simulated machine: the service manager starts one only
// when the command line names this executable with the tunnel service word
// and a configuration path, as the real manager would start something else
// for any other line. Everything the mains wait for ends with Release.
class TunnelPrograms {
 public:
  // Read by Resolve, so it only affects programs started after the change.
  void SetBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mu_);
    behaviour_ = behaviour;
  }
  void SetExecutable(std::string executable) {
    std::lock_guard lock(mu_);
    executable_ = std::move(executable);
  }
  // One-way: once released, every wait below ends at once for the rest of the test, including
  // programs started later.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The command lines (as split words) of the programs started.
  std::vector<std::vector<std::string>> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  // The simulated manager asks this when it starts a service. Only three words, {kExecutable or
  // the set executable, "windows-tunnel-service", config path}, give a program; any other line or
  // kNeverStarts gives none, which the simulated manager treats as a program that never reaches
  // its dispatcher.
  std::optional<ServiceMain> Resolve(const std::string&, const ServiceConfig& config) {
    std::lock_guard lock(mu_);
    const std::vector<std::string> words = windows::SplitCommandLine(config.binaryPathName);
    if (words.size() != 3 || words[0] != executable_ || words[1] != "windows-tunnel-service" ||
        behaviour_ == Behaviour::kNeverStarts) {
      return std::nullopt;
    }
    // Only accepted starts are recorded, so tests count this to know how many programs ran.
    started_.push_back(words);
    // Each start gets its own flag, shared by that start's control handler and main.
    auto stopRequested = std::make_shared<bool>(false);
    // Copied under the lock, so a later SetBehaviour does not change a program already running.
    const Behaviour behaviour = behaviour_;
    return ServiceMain{.onControl =
                           [this, stopRequested](ServiceControl control) {
                             std::lock_guard lock(mu_);
                             // Every control wakes the main, but only stop sets the flag it waits
                             // for.
                             if (control == ServiceControl::kStop) *stopRequested = true;
                             cv_.notify_all();
                           },
                       .run = [this, stopRequested, behaviour](
                                  const std::vector<std::string>&,
                                  windows::ServiceStatusReporter& reporter) -> std::uint32_t {
                         // Never reports running, so the service stays start pending until
                         // Release; then the main returns a nonzero exit code without having run.
                         if (behaviour == Behaviour::kFallsBackToStopped) {
                           std::unique_lock lock(mu_);
                           cv_.wait(lock, [&] { return released_; });
                           return 1;
                         }
                         // When the report fails, the main returns at once instead of waiting.
                         if (!reporter.Report(ServiceState::kRunning, windows::kAcceptStop))
                           return 99;
                         std::unique_lock lock(mu_);
                         // kRuns ends on its stop; kHangsWhenStopping ends only on Release, so
                         // after a stop it stays stop pending.
                         cv_.wait(lock, [&] {
                           return released_ || (*stopRequested && behaviour == Behaviour::kRuns);
                         });
                         return 0;
                       }};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Behaviour behaviour_ = Behaviour::kRuns;
  std::string executable_{kExecutable};
  bool released_ = false;
  std::vector<std::vector<std::string>> started_;
};

class WindowsTunnelTest : public ::testing::Test {
 protected:
  WindowsTunnelTest() {
    // Short so that a kNeverStarts service fails its Start quickly with the request timeout the
    // tests expect.
    state_->SetStartTimeout(20ms);
    state_->SetProgramResolver([this](const std::string& name, const ServiceConfig& config) {
      return programs_.Resolve(name, config);
    });
  }
  ~WindowsTunnelTest() override {
    // Every main ends before the state and the programs go.
    programs_.Release();
    state_->JoinAll();
  }

  // The faulty files let a test queue file failures with FailOn, and observed_ counts every
  // manager call the code makes.
  WindowsTunnelDeps deps() {
    return WindowsTunnelDeps{.files = machine_.faulty(),
                             .configs = machine_.store(),
                             .scm = observed_,
                             .pollInterval = kPoll};
  }

  // The store's own path for the tunnel's configuration, so expected command lines name the same
  // file the code names.
  std::string configPathOf(std::string_view tunnel) {
    Result<std::string> path = machine_.store().Path(tunnel);
    EXPECT_TRUE(path) << path.error().Text();
    return path.value_or("");
  }

  std::optional<SimServiceRecord> record(std::string_view tunnel) {
    return state_->Find(serviceNameOf(tunnel));
  }

  // A service made the way another installer (or an older version) would
  // have left it.
  void createService(std::string_view tunnel, const ServiceConfig& config) {
    windows::SimServiceManagerConnector connector(state_);
    Result<std::unique_ptr<windows::ServiceManager>> manager = connector.Connect();
    ASSERT_TRUE(manager);
    Result<std::unique_ptr<windows::Service>> service =
        (*manager)->Create(serviceNameOf(tunnel), config);
    ASSERT_TRUE(service) << service.error().Text();
  }

  // The configuration a new tunnel service is checked to receive: own process, auto start, normal
  // error control, dependencies Nsi and TcpIp, no load order group or account, and the display
  // name prefix followed by the tunnel name.
  ServiceConfig expectedConfig(std::string_view tunnel) {
    return ServiceConfig{.serviceType = windows::kServiceWin32OwnProcess,
                         .startType = windows::kServiceAutoStart,
                         .errorControl = windows::kServiceErrorNormal,
                         .binaryPathName = commandLineFor(kExecutable, configPathOf(tunnel)),
                         .loadOrderGroup = {},
                         .dependencies = {"Nsi", "TcpIp"},
                         .serviceStartName = {},
                         .displayName = "Talvane Tunnel: " + std::string(tunnel)};
  }

  // Runs a service operation on the tunnel through a handle of its own.
  void withService(std::string_view tunnel, const std::function<void(windows::Service&)>& use) {
    windows::SimServiceManagerConnector connector(state_);
    Result<std::unique_ptr<windows::ServiceManager>> manager = connector.Connect();
    ASSERT_TRUE(manager);
    Result<std::unique_ptr<windows::Service>> service = (*manager)->Open(serviceNameOf(tunnel));
    ASSERT_TRUE(service) << service.error().Text();
    use(**service);
  }

  // Installs the tunnel's service and leaves it running.
  void runService(std::string_view tunnel) {
    const Result<void> ensured =
        ensureWindowsTunnelService(Context::Background(), tunnel, configPathOf(tunnel), deps());
    ASSERT_TRUE(ensured) << ensured.error().Text();
  }

  // Sends stop to a running service whose program hangs in stop pending.
  void leaveStopPending(std::string_view tunnel) {
    // Set before runService so the program resolved at that start is the one that hangs.
    programs_.SetBehaviour(Behaviour::kHangsWhenStopping);
    runService(tunnel);
    // Stopped through a handle of the test's own, so the observed kStop count stays at zero for
    // the code under test.
    withService(tunnel, [](windows::Service& service) { ASSERT_TRUE(service.Stop()); });
    ASSERT_EQ(record(tunnel)->status.state, ServiceState::kStopPending);
  }

  // Waits until the operation running in `pending` has read the status a few
  // more times and checks that it is still waiting.
  void expectStillWaiting(std::future<Result<void>>& pending) {
    // Three more status reads since this point show that the operation is still polling, not stuck
    // before its wait; only then is the future checked as not ready.
    const int before = observed_.Calls(SimServiceOperation::kQueryStatus);
    EXPECT_TRUE(waitUntil(
        [&] { return observed_.Calls(SimServiceOperation::kQueryStatus) >= before + 3; }));
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  }

  // Raw bytes of the stored file on the host, used to show a later call did not rewrite it.
  std::vector<std::uint8_t> hostBytes(std::string_view windowsPath) {
    std::ifstream in(machine_.Host(windowsPath), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  windows::testing_config::SimConfigMachine machine_;
  TunnelPrograms programs_;
  std::shared_ptr<windows::SimServiceManagerState> state_ =
      std::make_shared<windows::SimServiceManagerState>();
  ObservedConnector observed_{state_};
};

// --- ensureWindowsTunnel

TEST_F(WindowsTunnelTest, FirstCallWritesTheConfigAndInstallsAndStartsTheService) {
  const meshprofile::Enrollment enrollment = testEnrollment(1);
  const std::string tunnel = enrollment.InterfaceID();

  const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
  ASSERT_TRUE(ensured) << ensured.error().Text();

  Result<windows::TunnelConfig> stored = machine_.store().Load(tunnel);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->name, tunnel);
  // The first configuration has no peers and keeps the MTU at 0; the dual-stack enrollment gives
  // exactly two addresses.
  EXPECT_TRUE(stored->peers.empty());
  EXPECT_EQ(stored->iface.addresses, enrollment.Config().LocalAddresses());
  EXPECT_EQ(stored->iface.addresses.size(), 2u);
  EXPECT_EQ(stored->iface.listenPort, kListenPort);
  EXPECT_EQ(stored->iface.mtu, 0);
  EXPECT_TRUE(std::ranges::equal(stored->iface.privateKey.Bytes(), testPrivateKey(1)));
  EXPECT_TRUE(windows::verifyWindowsBootstrapConfig(&*stored, enrollment));

  const std::optional<SimServiceRecord> service = record(tunnel);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->name, serviceNameOf(tunnel));
  const ServiceConfig expected = expectedConfig(tunnel);
  EXPECT_EQ(service->config.serviceType, expected.serviceType);
  EXPECT_EQ(service->config.startType, expected.startType);
  EXPECT_EQ(service->config.errorControl, expected.errorControl);
  EXPECT_EQ(service->config.binaryPathName, expected.binaryPathName);
  EXPECT_EQ(service->config.loadOrderGroup, "");
  EXPECT_EQ(service->config.dependencies, expected.dependencies);
  EXPECT_EQ(service->config.serviceStartName, "");
  EXPECT_EQ(service->config.displayName, "Talvane Tunnel: " + tunnel);
  // A new service gets the unrestricted SID type, but no description and no delayed auto start.
  EXPECT_EQ(service->settings.sidType, windows::kServiceSidTypeUnrestricted);
  EXPECT_EQ(service->settings.description, "");
  EXPECT_FALSE(service->settings.delayedAutoStart);
  EXPECT_EQ(service->status.state, ServiceState::kRunning);
  // No handle opened during the call is left open.
  EXPECT_EQ(service->openHandles, 0);

  const std::vector<std::vector<std::string>> started = programs_.Started();
  ASSERT_EQ(started.size(), 1u);
  // Exactly one program ran, and its command line splits back into the three expected words.
  EXPECT_EQ(started[0], (std::vector<std::string>{std::string(kExecutable),
                                                  "windows-tunnel-service", configPathOf(tunnel)}));
}

TEST_F(WindowsTunnelTest, InstallingLeavesTheServiceAsFoundAndStartingRunsIt) {
  const meshprofile::Enrollment enrollment = testEnrollment(3);
  const std::string tunnel = enrollment.InterfaceID();

  // Starting a tunnel that is not installed fails to open its service.
  const Result<void> missing = startWindowsTunnelService(Context::Background(), tunnel, deps());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("opening the Windows WireGuard tunnel service: "))
      << missing.error().Text();
  // The wrapped error still carries the manager's code for a missing service.
  EXPECT_TRUE(windows::HasWindowsCode(missing.error(), windows::kErrorServiceDoesNotExist));

  const Result<void> installed =
      ensureWindowsTunnelInstalled(Context::Background(), enrollment, deps());
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_TRUE(machine_.store().Load(tunnel).has_value());
  ASSERT_TRUE(record(tunnel));
  EXPECT_EQ(record(tunnel)->config.binaryPathName, expectedConfig(tunnel).binaryPathName);
  // Installing alone leaves the new service stopped and runs no program.
  EXPECT_EQ(record(tunnel)->status.state, ServiceState::kStopped);
  EXPECT_TRUE(programs_.Started().empty());

  const Result<void> started = startWindowsTunnelService(Context::Background(), tunnel, deps());
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(record(tunnel)->status.state, ServiceState::kRunning);
  // Installing again leaves the running service alone, and so does a start.
  ASSERT_TRUE(ensureWindowsTunnelInstalled(Context::Background(), enrollment, deps()));
  ASSERT_TRUE(startWindowsTunnelService(Context::Background(), tunnel, deps()));
  // A second install and a second start send no controls and start nothing more.
  EXPECT_EQ(programs_.Started().size(), 1u);
  EXPECT_EQ(record(tunnel)->controls.size(), 0u);
  EXPECT_EQ(record(tunnel)->openHandles, 0);
}

TEST_F(WindowsTunnelTest, RepeatedCallRewritesNothingAndLeavesTheRunningServiceAlone) {
  const meshprofile::Enrollment enrollment = testEnrollment(2);
  const std::string tunnel = enrollment.InterfaceID();
  ASSERT_TRUE(ensureWindowsTunnel(Context::Background(), enrollment, deps()));
  const std::vector<std::uint8_t> written = hostBytes(configPathOf(tunnel));
  ASSERT_FALSE(written.empty());
  // Remembered to show that the same process still runs after the repeated call.
  const std::uint32_t processId = record(tunnel)->status.processId;

  const Result<void> again = ensureWindowsTunnel(Context::Background(), enrollment, deps());
  ASSERT_TRUE(again) << again.error().Text();

  EXPECT_EQ(hostBytes(configPathOf(tunnel)), written);
  // One create for both calls, no configuration change since the installed one is already right,
  // and one start.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kCreate), 1);
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kChangeConfig), 0);
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStart), 1);
  EXPECT_EQ(programs_.Started().size(), 1u);
  EXPECT_EQ(record(tunnel)->status.processId, processId);
}

TEST_F(WindowsTunnelTest, EnrollmentWithoutListenPortWritesNothing) {
  // Options without a listen port.
  const meshprofile::Enrollment enrollment = testEnrollment(3, {});
  const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
  EXPECT_EQ(errorText(ensured), "the Windows tunnel requires a stable listen port");

  Result<windows::TunnelConfig> stored = machine_.store().Load(enrollment.InterfaceID());
  ASSERT_FALSE(stored);
  EXPECT_TRUE(windows::IsConfigNotFound(stored.error()));
  // Refused before any manager connection, as well as before anything is written.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kConnect), 0);
}

TEST_F(WindowsTunnelTest, StoredConfigOfAnotherTunnelIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::function<void(windows::TunnelConfig&)> change;
    const char* message;
  };
  // Each case starts from a configuration made for the enrollment and changes one thing; the
  // refusal message is checked in full.
  const std::vector<Case> cases = {
      {"one address fewer", [](windows::TunnelConfig& c) { c.iface.addresses.pop_back(); },
       "the protected WireGuard tunnel addresses do not match this mesh"},
      {"addresses swapped",
       [](windows::TunnelConfig& c) { std::swap(c.iface.addresses[0], c.iface.addresses[1]); },
       "the protected WireGuard tunnel addresses do not match this mesh"},
      {"another listen port", [](windows::TunnelConfig& c) { c.iface.listenPort += 1; },
       "the protected WireGuard tunnel listen port does not match this mesh"},
      {"another private key",
       [](windows::TunnelConfig& c) { c.iface.privateKey.MutableBytes()[7] ^= 1; },
       "the protected WireGuard tunnel identity does not match this mesh"},
      {"a hook", [](windows::TunnelConfig& c) { c.iface.postUp = "route add 0.0.0.0"; },
       "command hooks are not allowed in a managed Windows tunnel"},
  };
  // A new index for each case gives each its own tunnel and stored configuration.
  std::uint32_t index = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const meshprofile::Enrollment enrollment = testEnrollment(index++);
    Result<windows::TunnelConfig> other = windows::newWindowsBootstrapConfig(enrollment);
    ASSERT_TRUE(other);
    c.change(*other);
    ASSERT_TRUE(machine_.store().Save(*other, false));
    Result<windows::TunnelConfig> before = machine_.store().Load(enrollment.InterfaceID());
    ASSERT_TRUE(before);

    const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
    EXPECT_EQ(errorText(ensured), c.message);

    Result<windows::TunnelConfig> after = machine_.store().Load(enrollment.InterfaceID());
    ASSERT_TRUE(after);
    // The refused configuration is still stored exactly as it was, and no service was installed.
    EXPECT_EQ(*after, *before);
    EXPECT_FALSE(record(enrollment.InterfaceID()));
  }
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kConnect), 0);
}

TEST_F(WindowsTunnelTest, StoredConfigWithOtherMtuAndPeersIsUsedAsItIs) {
  const meshprofile::Enrollment enrollment = testEnrollment(4);
  const std::string tunnel = enrollment.InterfaceID();
  Result<windows::TunnelConfig> stored = windows::newWindowsBootstrapConfig(enrollment);
  ASSERT_TRUE(stored);
  // The MTU and the peer differ from a first configuration, but the stored one is still accepted
  // and run.
  stored->iface.mtu = 1380;
  windows::TunnelPeer peer;
  peer.publicKey.fill(0x42);
  Result<IPPrefix> allowed = IPPrefix::Parse("10.20.30.40/32");
  ASSERT_TRUE(allowed);
  peer.allowedIPs = {*allowed};
  peer.endpoint = {.host = "198.51.100.7", .port = 51000};
  stored->peers.push_back(peer);
  ASSERT_TRUE(machine_.store().Save(*stored, false));
  const std::vector<std::uint8_t> written = hostBytes(configPathOf(tunnel));

  const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
  ASSERT_TRUE(ensured) << ensured.error().Text();

  // Same bytes: the accepted configuration was not rewritten.
  EXPECT_EQ(hostBytes(configPathOf(tunnel)), written);
  Result<windows::TunnelConfig> after = machine_.store().Load(tunnel);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->iface.mtu, 1380);
  ASSERT_EQ(after->peers.size(), 1u);
  EXPECT_EQ(after->peers[0].publicKey, peer.publicKey);
  EXPECT_EQ(record(tunnel)->status.state, ServiceState::kRunning);
}

TEST_F(WindowsTunnelTest, LoadFailureOtherThanMissingHidesItsCause) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
  };
  const std::vector<Case> cases = {
      {"unreadable",
       [&](const std::string&) {
         // The stored file exists but cannot be read.
         machine_.faulty().FailOn(FileOperation::kReadFile, windows::kErrorAccessDenied);
       }},
      {"not a protected blob",
       [&](const std::string& path) {
         // The file now holds plain text instead of a protected blob.
         std::ofstream(machine_.Host(path), std::ios::binary | std::ios::trunc) << "PrivateKey = x";
       }},
  };
  std::uint32_t index = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const meshprofile::Enrollment enrollment = testEnrollment(index++);
    Result<windows::TunnelConfig> initial = windows::newWindowsBootstrapConfig(enrollment);
    ASSERT_TRUE(initial);
    ASSERT_TRUE(machine_.store().Save(*initial, false));
    c.spoil(configPathOf(enrollment.InterfaceID()));

    const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
    ASSERT_FALSE(ensured);
    // The message is fixed and carries no cause and no code, whatever went wrong underneath.
    EXPECT_EQ(ensured.error().Text(), "loading the protected WireGuard config failed");
    EXPECT_TRUE(ensured.error().Causes().empty());
    EXPECT_FALSE(ensured.error().Code());
    EXPECT_FALSE(record(enrollment.InterfaceID()));
  }
}

TEST_F(WindowsTunnelTest, StoreFailuresAroundTheConfig) {
  {
    SCOPED_TRACE("saving");
    const meshprofile::Enrollment enrollment = testEnrollment(30);
    // The first configuration is written with an exclusive create, so failing that create fails
    // the save.
    machine_.faulty().FailOn(FileOperation::kCreateExclusive, windows::kErrorAccessDenied);
    const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(
        ensured.error().Text().starts_with("saving the initial protected WireGuard config: "))
        << ensured.error().Text();
    // The access denied code is kept under the saving message, and no service was installed.
    EXPECT_TRUE(windows::HasWindowsCode(ensured.error(), windows::kErrorAccessDenied));
    EXPECT_FALSE(record(enrollment.InterfaceID()));
  }
  {
    SCOPED_TRACE("locating");
    const meshprofile::Enrollment enrollment = testEnrollment(31);
    Result<windows::TunnelConfig> initial = windows::newWindowsBootstrapConfig(enrollment);
    ASSERT_TRUE(initial);
    ASSERT_TRUE(machine_.store().Save(*initial, false));
    // The first look at Program Files loads the config, the second locates it.
    machine_.faulty().FailOn(FileOperation::kKnownFolderPath, windows::kErrorAccessDenied, 2);
    const Result<void> ensured = ensureWindowsTunnel(Context::Background(), enrollment, deps());
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().Text().starts_with("locating protected WireGuard config: "))
        << ensured.error().Text();
    EXPECT_TRUE(windows::HasWindowsCode(ensured.error(), windows::kErrorAccessDenied));
    EXPECT_FALSE(record(enrollment.InterfaceID()));
  }
  // Neither store failure reached the service manager.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kConnect), 0);
}

TEST_F(WindowsTunnelTest, EndedContextTouchesNothing) {
  const meshprofile::Enrollment enrollment = testEnrollment(5);
  CancelContext cancelled = WithCancel(Context::Background());
  // Cancelled before the call, so the call must fail with the context's error before any read,
  // write or connection.
  cancelled.cancel();
  const Result<void> ensured = ensureWindowsTunnel(cancelled.context, enrollment, deps());
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().Is(kErrCanceled));
  EXPECT_EQ(machine_.faulty().Calls(FileOperation::kReadFile), 0);
  EXPECT_EQ(machine_.faulty().Calls(FileOperation::kCreateExclusive), 0);
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kConnect), 0);
}

// --- ensureWindowsTunnelService

constexpr std::string_view kTunnel = "tvn-0123456789";

TEST_F(WindowsTunnelTest, ServiceNamingAnotherExecutableIsCorrectedAndStarted) {
  ServiceConfig old = expectedConfig(kTunnel);
  // An older service: another executable, another display name and a dependency list with Nsi
  // only.
  old.binaryPathName = commandLineFor(R"(C:\Old Place\talvane.exe)", configPathOf(kTunnel));
  old.displayName = "Left by an older version";
  old.dependencies = {"Nsi"};
  createService(kTunnel, old);

  runService(kTunnel);

  const std::optional<SimServiceRecord> service = record(kTunnel);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->config.binaryPathName, expectedConfig(kTunnel).binaryPathName);
  EXPECT_EQ(service->config.startType, windows::kServiceAutoStart);
  // Only the command line and the start type are put right.
  EXPECT_EQ(service->config.displayName, old.displayName);
  EXPECT_EQ(service->config.dependencies, old.dependencies);
  // The existing service is not given a SID type, and the one ChangeConfig covers both
  // corrections.
  EXPECT_EQ(service->settings.sidType, windows::kServiceSidTypeNone);
  EXPECT_EQ(service->status.state, ServiceState::kRunning);
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kChangeConfig), 1);
  EXPECT_EQ(programs_.Started().size(), 1u);
  EXPECT_EQ(service->openHandles, 0);
}

TEST_F(WindowsTunnelTest, WrongStartTypeIsCorrected) {
  ServiceConfig old = expectedConfig(kTunnel);
  old.startType = windows::kServiceDemandStart;
  old.serviceType = windows::kServiceWin32OwnProcess;
  // Only the start type differs in effect; error control 0 must survive the correction.
  old.errorControl = 0;
  createService(kTunnel, old);

  runService(kTunnel);

  const std::optional<SimServiceRecord> service = record(kTunnel);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->config.startType, windows::kServiceAutoStart);
  EXPECT_EQ(service->config.errorControl, 0u);
  EXPECT_EQ(service->config.binaryPathName, old.binaryPathName);
  EXPECT_EQ(service->config.displayName, old.displayName);
  EXPECT_EQ(service->status.state, ServiceState::kRunning);
}

TEST_F(WindowsTunnelTest, RunningServiceIsNotStartedAgain) {
  runService(kTunnel);
  const std::uint32_t processId = record(kTunnel)->status.processId;
  const int queries = observed_.Calls(SimServiceOperation::kQueryStatus);
  const int starts = observed_.Calls(SimServiceOperation::kStart);

  // The next tick would come long after the deadline: the call must end at
  // the first read.
  WindowsTunnelDeps slow = deps();
  // With an hour between reads, any second read of the wait would outlast the test.
  slow.pollInterval = 1h;
  // The timeout bounds the test if the call did wait for a second read.
  const CancelContext bounded = WithTimeout(Context::Background(), kWait);
  const Result<void> ensured =
      ensureWindowsTunnelService(bounded.context, kTunnel, configPathOf(kTunnel), slow);
  ASSERT_TRUE(ensured) << ensured.error().Text();

  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStart), starts);
  // The status read that decides about starting, and the first of the wait.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kQueryStatus), queries + 2);
  EXPECT_EQ(record(kTunnel)->status.processId, processId);
  EXPECT_EQ(record(kTunnel)->controls.size(), 0u);
}

TEST_F(WindowsTunnelTest, StopPendingServiceIsNotStartedAndFailsOnceStopped) {
  leaveStopPending(kTunnel);
  const int starts = observed_.Calls(SimServiceOperation::kStart);

  // Run on another thread, since the call waits until the hanging program is released.
  std::future<Result<void>> pending = std::async(std::launch::async, [&] {
    return ensureWindowsTunnelService(Context::Background(), kTunnel, configPathOf(kTunnel),
                                      deps());
  });
  expectStillWaiting(pending);
  // Releasing the program lets the service reach stopped, which the waiting call must report as a
  // failed startup.
  programs_.Release();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);

  EXPECT_EQ(errorText(pending.get()),
            "the Windows WireGuard tunnel service stopped during startup");
  // A stop pending service is waited on, never given a Start.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStart), starts);
  EXPECT_EQ(programs_.Started().size(), 1u);
  EXPECT_EQ(record(kTunnel)->openHandles, 0);
}

TEST_F(WindowsTunnelTest, ServiceThatFallsBackToStoppedFailsTheStartup) {
  programs_.SetBehaviour(Behaviour::kFallsBackToStopped);
  std::future<Result<void>> pending = std::async(std::launch::async, [&] {
    return ensureWindowsTunnelService(Context::Background(), kTunnel, configPathOf(kTunnel),
                                      deps());
  });
  expectStillWaiting(pending);
  // The program never reports running, so the wait sees start pending until Release.
  EXPECT_EQ(record(kTunnel)->status.state, ServiceState::kStartPending);
  programs_.Release();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);

  EXPECT_EQ(errorText(pending.get()),
            "the Windows WireGuard tunnel service stopped during startup");
  EXPECT_EQ(programs_.Started().size(), 1u);
}

TEST_F(WindowsTunnelTest, DeadlineDuringStartupIsTheResult) {
  programs_.SetBehaviour(Behaviour::kFallsBackToStopped);
  // The program stays start pending, so the wait can only end by the deadline.
  const CancelContext timed = WithTimeout(Context::Background(), 100ms);
  const auto begin = std::chrono::steady_clock::now();
  const Result<void> ensured =
      ensureWindowsTunnelService(timed.context, kTunnel, configPathOf(kTunnel), deps());
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().Is(kErrDeadlineExceeded));
  // The context's own error, with no wrapping text.
  EXPECT_EQ(ensured.error().Text(), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
  // The service is left start pending, and the code's handles are all closed.
  EXPECT_EQ(record(kTunnel)->status.state, ServiceState::kStartPending);
  EXPECT_EQ(record(kTunnel)->openHandles, 0);
}

TEST_F(WindowsTunnelTest, IntervalThatIsNotPositiveIsTheDefault) {
  programs_.SetBehaviour(Behaviour::kFallsBackToStopped);
  WindowsTunnelDeps unset = deps();
  // Not positive, so the default interval is used instead.
  unset.pollInterval = 0ns;
  // 300 ms leaves room for the pre-start read plus one or two reads 200 ms apart.
  const CancelContext timed = WithTimeout(Context::Background(), 300ms);
  const Result<void> ensured =
      ensureWindowsTunnelService(timed.context, kTunnel, configPathOf(kTunnel), unset);
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().Is(kErrDeadlineExceeded));
  // The read that decides about starting, then the wait's reads 200 ms
  // apart (one more may fall on the deadline's edge): never a busy loop.
  EXPECT_LE(observed_.Calls(SimServiceOperation::kQueryStatus), 4);
  EXPECT_GE(observed_.Calls(SimServiceOperation::kQueryStatus), 2);
}

TEST_F(WindowsTunnelTest, ProgramThatNeverStartsFailsTheStart) {
  programs_.SetBehaviour(Behaviour::kNeverStarts);
  const Result<void> ensured =
      ensureWindowsTunnelService(Context::Background(), kTunnel, configPathOf(kTunnel), deps());
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().Text().starts_with("starting the Windows WireGuard tunnel service: "))
      << ensured.error().Text();
  // The simulated manager's 20 ms start timeout gives this code through the starting message.
  EXPECT_TRUE(windows::HasWindowsCode(ensured.error(), windows::kErrorServiceRequestTimeout));
}

TEST_F(WindowsTunnelTest, ServiceStartedBySomeoneElseMeanwhileIsWaitedFor) {
  createService(kTunnel, expectedConfig(kTunnel));
  // Another party starts the service through its own handle just before the code's own Start; the
  // call must still succeed with only one program started.
  observed_.Before(SimServiceOperation::kStart, 1, [&] {
    withService(kTunnel, [](windows::Service& service) { ASSERT_TRUE(service.Start({})); });
  });
  runService(kTunnel);
  EXPECT_EQ(record(kTunnel)->status.state, ServiceState::kRunning);
  EXPECT_EQ(programs_.Started().size(), 1u);
}

TEST_F(WindowsTunnelTest, SidTypeTheManagerDoesNotKnowLeavesTheServiceWithoutOne) {
  // ERROR_INVALID_LEVEL, as a manager without service SIDs answers.
  observed_.Fail(SimServiceOperation::kChangeConfig2, 1, 124);
  runService(kTunnel);
  const std::optional<SimServiceRecord> service = record(kTunnel);
  ASSERT_TRUE(service);
  // The failed settings call leaves no SID type, but the service is still configured and running.
  EXPECT_EQ(service->settings.sidType, windows::kServiceSidTypeNone);
  EXPECT_EQ(service->config.binaryPathName, expectedConfig(kTunnel).binaryPathName);
  EXPECT_EQ(service->status.state, ServiceState::kRunning);
}

TEST_F(WindowsTunnelTest, SidTypeFailureRemovesTheHalfMadeService) {
  // The first settings call after the create fails with access denied.
  observed_.Fail(SimServiceOperation::kChangeConfig2, 1, windows::kErrorAccessDenied);
  const Result<void> ensured =
      ensureWindowsTunnelService(Context::Background(), kTunnel, configPathOf(kTunnel), deps());
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(
      ensured.error().Text().starts_with("installing the Windows WireGuard tunnel service: "))
      << ensured.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(ensured.error(), windows::kErrorAccessDenied));
  // The half-made service was deleted and never started.
  EXPECT_FALSE(record(kTunnel));
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStart), 0);

  // Nothing is left in the way of the next attempt.
  runService(kTunnel);
  // The retry installs the service afresh, so this time it gets its SID type.
  EXPECT_EQ(record(kTunnel)->settings.sidType, windows::kServiceSidTypeUnrestricted);
}

TEST_F(WindowsTunnelTest, CommandLineReadsBackAsItsWords) {
  struct Case {
    std::string executable;
    std::string named;  // what the command line names
    std::string configPath;
    bool quotedProgram;
  };
  // A path with spaces needs quoting; one without does not; a path with "." and ".." segments must
  // be named in its resolved form; and a configuration path holding quotes must still read back as
  // one word.
  const std::vector<Case> cases = {
      {R"(C:\Program Files\Quenlor\Talvane\talvane.exe)",
       R"(C:\Program Files\Quenlor\Talvane\talvane.exe)",
       R"(C:\Program Files\WireGuard\Data\Configurations\tvn-0000000001.conf.dpapi)", true},
      {R"(C:\Talvane\talvane.exe)", R"(C:\Talvane\talvane.exe)",
       R"(C:\Data\tvn-0000000002.conf.dpapi)", false},
      {R"(C:\Program Files\Quenlor\Old\..\Talvane\.\talvane.exe)",
       R"(C:\Program Files\Quenlor\Talvane\talvane.exe)",
       R"(C:\Quoted "dir"\tvn-0000000003.conf.dpapi)", true},
  };
  windows::testing_config::HostDir root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    // These files report c.executable as this executable, while the programs expect c.named, so
    // the start only succeeds when the command line names the resolved path.
    windows::SimFiles files(root.path(), c.executable);
    programs_.SetExecutable(c.named);
    // The first 14 characters of the file name, such as "tvn-0000000001" from
    // "tvn-0000000001.conf.dpapi".
    const std::string tunnel = windows::path::Base(c.configPath).substr(0, 14);
    const WindowsTunnelDeps used{
        .files = files, .configs = machine_.store(), .scm = observed_, .pollInterval = kPoll};

    const Result<void> ensured =
        ensureWindowsTunnelService(Context::Background(), tunnel, c.configPath, used);
    ASSERT_TRUE(ensured) << ensured.error().Text();

    const std::string line = record(tunnel)->config.binaryPathName;
    EXPECT_EQ(line.starts_with('"'), c.quotedProgram) << line;
    EXPECT_EQ(windows::SplitCommandLine(line),
              (std::vector<std::string>{c.named, "windows-tunnel-service", c.configPath}))
        << line;
  }
  // One started program per case.
  EXPECT_EQ(programs_.Started().size(), cases.size());
}

TEST_F(WindowsTunnelTest, ExecutableThatCannotBeNamed) {
  {
    SCOPED_TRACE("locating");
    // Asking for this executable's path fails.
    machine_.faulty().FailOn(FileOperation::kExecutablePath, windows::kErrorAccessDenied);
    const Result<void> ensured =
        ensureWindowsTunnelService(Context::Background(), kTunnel, configPathOf(kTunnel), deps());
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().Text().starts_with("locating the Windows client executable: "))
        << ensured.error().Text();
    EXPECT_TRUE(windows::HasWindowsCode(ensured.error(), windows::kErrorAccessDenied));
  }
  {
    SCOPED_TRACE("resolving");
    windows::testing_config::HostDir root;
    // A relative executable path is refused, not placed on a command line.
    windows::SimFiles files(root.path(), "talvane.exe");
    const WindowsTunnelDeps used{
        .files = files, .configs = machine_.store(), .scm = observed_, .pollInterval = kPoll};
    const Result<void> ensured =
        ensureWindowsTunnelService(Context::Background(), kTunnel, configPathOf(kTunnel), used);
    EXPECT_EQ(errorText(ensured),
              "resolving the Windows client executable: \"talvane.exe\" is not an absolute path");
  }
  // Neither failure reached the service manager.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kConnect), 0);
}

TEST_F(WindowsTunnelTest, InvalidTunnelNameIsRefusedBeforeTheManager) {
  // Each of these names is refused by ensure and by stop alike.
  for (const std::string_view name : {"", "con", "a/b", "tvn-0123456789-0123456789-0123456789"}) {
    SCOPED_TRACE(name);
    const Result<void> ensured =
        ensureWindowsTunnelService(Context::Background(), name, R"(C:\x.conf.dpapi)", deps());
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().Is(windows::kErrInvalidTunnelName));
    const Result<void> stopped = stopWindowsTunnelService(Context::Background(), name, deps());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().Is(windows::kErrInvalidTunnelName));
  }
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kConnect), 0);
}

TEST_F(WindowsTunnelTest, ManagerFailuresDuringEnsure) {
  struct Case {
    SimServiceOperation operation;
    int nth;
    // Whether the service exists beforehand, with a start type to correct.
    bool existing;
    const char* message;
  };
  // Existing services have a demand start type so the configuration is read and changed. The first
  // status read is the one before the start and the second the first of the wait, each with its
  // own message prefix.
  const std::vector<Case> cases = {
      {SimServiceOperation::kConnect, 1, false,
       "connecting to the Windows Service Control Manager: "},
      {SimServiceOperation::kOpen, 1, true, "opening the Windows WireGuard tunnel service: "},
      {SimServiceOperation::kCreate, 1, false, "installing the Windows WireGuard tunnel service: "},
      {SimServiceOperation::kQueryConfig, 1, true,
       "reading the Windows tunnel service configuration: "},
      {SimServiceOperation::kChangeConfig, 1, true,
       "updating the Windows tunnel service configuration: "},
      {SimServiceOperation::kQueryStatus, 1, true, "querying the Windows tunnel service: "},
      {SimServiceOperation::kQueryStatus, 2, true, "querying the Windows tunnel service startup: "},
      {SimServiceOperation::kStart, 1, true, "starting the Windows WireGuard tunnel service: "},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::to_string(c.nth));
    char tunnel[16];
    // A new ten-digit tunnel for each case, such as "tvn-0000000001"; 14 characters and a
    // terminator fit the buffer.
    std::snprintf(tunnel, sizeof tunnel, "tvn-%010d", ++index);
    if (c.existing) {
      ServiceConfig old = expectedConfig(tunnel);
      old.startType = windows::kServiceDemandStart;
      createService(tunnel, old);
    }
    observed_.Fail(c.operation, c.nth, windows::kErrorAccessDenied);
    const int starts = observed_.Calls(SimServiceOperation::kStart);

    const Result<void> ensured =
        ensureWindowsTunnelService(Context::Background(), tunnel, configPathOf(tunnel), deps());
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().Text().starts_with(c.message)) << ensured.error().Text();
    EXPECT_TRUE(windows::HasWindowsCode(ensured.error(), windows::kErrorAccessDenied));
    if (const std::optional<SimServiceRecord> service = record(tunnel)) {
      EXPECT_EQ(service->openHandles, 0);
    }
    // Whatever failed before the start kept the service from starting.
    if (c.operation != SimServiceOperation::kQueryStatus || c.nth != 2) {
      // A failed Start still counts as one call.
      EXPECT_EQ(observed_.Calls(SimServiceOperation::kStart) - starts,
                c.operation == SimServiceOperation::kStart ? 1 : 0);
    }
  }
}

// --- stopWindowsTunnelService

TEST_F(WindowsTunnelTest, StopStopsARunningService) {
  runService(kTunnel);
  const Result<void> stopped = stopWindowsTunnelService(Context::Background(), kTunnel, deps());
  ASSERT_TRUE(stopped) << stopped.error().Text();
  const std::optional<SimServiceRecord> service = record(kTunnel);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status.state, ServiceState::kStopped);
  // Exactly one stop control was sent, and no program is left running.
  EXPECT_EQ(service->controls, std::vector<ServiceControl>{ServiceControl::kStop});
  EXPECT_EQ(service->openHandles, 0);
  EXPECT_TRUE(state_->RunningMains().empty());
}

TEST_F(WindowsTunnelTest, StopOfAMissingServiceFailsToOpenIt) {
  const Result<void> stopped = stopWindowsTunnelService(Context::Background(), kTunnel, deps());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Text().starts_with("opening the Windows WireGuard tunnel service: "))
      << stopped.error().Text();
  EXPECT_TRUE(windows::HasWindowsCode(stopped.error(), windows::kErrorServiceDoesNotExist));
  // Stop never installs a missing service.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kCreate), 0);
}

TEST_F(WindowsTunnelTest, StopOfAStoppedServiceSendsNothing) {
  createService(kTunnel, expectedConfig(kTunnel));
  const Result<void> stopped = stopWindowsTunnelService(Context::Background(), kTunnel, deps());
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // An already stopped service gets no stop control.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStop), 0);
  EXPECT_TRUE(record(kTunnel)->controls.empty());
}

TEST_F(WindowsTunnelTest, StopOfAStopPendingServiceSendsNothingAndWaits) {
  leaveStopPending(kTunnel);
  std::future<Result<void>> pending = std::async(std::launch::async, [&] {
    return stopWindowsTunnelService(Context::Background(), kTunnel, deps());
  });
  expectStillWaiting(pending);
  programs_.Release();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);

  const Result<void> stopped = pending.get();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // The observed count stays zero: the one control on record came from leaveStopPending's own
  // handle.
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStop), 0);
  // Only the stop that left it pending.
  EXPECT_EQ(record(kTunnel)->controls.size(), 1u);
  EXPECT_EQ(record(kTunnel)->status.state, ServiceState::kStopped);
}

TEST_F(WindowsTunnelTest, DeadlineDuringShutdownIsTheResult) {
  programs_.SetBehaviour(Behaviour::kHangsWhenStopping);
  runService(kTunnel);
  const CancelContext timed = WithTimeout(Context::Background(), 100ms);
  const Result<void> stopped = stopWindowsTunnelService(timed.context, kTunnel, deps());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(stopped.error().Text(), "context deadline exceeded");
  // Left stop pending after the deadline, with its one control and no open handles.
  EXPECT_EQ(record(kTunnel)->status.state, ServiceState::kStopPending);
  EXPECT_EQ(record(kTunnel)->controls.size(), 1u);
  EXPECT_EQ(record(kTunnel)->openHandles, 0);
}

TEST_F(WindowsTunnelTest, ServiceStoppedBySomeoneElseMeanwhileCounts) {
  runService(kTunnel);
  // Another party stops the service, and waits until it has stopped, just before the code's own
  // Stop; that Stop is still made once and the call succeeds.
  observed_.Before(SimServiceOperation::kStop, 1, [&] {
    withService(kTunnel, [](windows::Service& service) { ASSERT_TRUE(service.Stop()); });
    ASSERT_TRUE(state_->WaitForState(serviceNameOf(kTunnel), ServiceState::kStopped, kWait));
  });
  const Result<void> stopped = stopWindowsTunnelService(Context::Background(), kTunnel, deps());
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(observed_.Calls(SimServiceOperation::kStop), 1);
  EXPECT_EQ(record(kTunnel)->status.state, ServiceState::kStopped);
}

TEST_F(WindowsTunnelTest, ManagerFailuresDuringStop) {
  struct Case {
    SimServiceOperation operation;
    int nth;
    const char* message;
  };
  const std::vector<Case> cases = {
      {SimServiceOperation::kConnect, 1, "connecting to the Windows Service Control Manager: "},
      {SimServiceOperation::kOpen, 1, "opening the Windows WireGuard tunnel service: "},
      {SimServiceOperation::kQueryStatus, 1, "querying the Windows WireGuard tunnel service: "},
      {SimServiceOperation::kStop, 1, "stopping the Windows WireGuard tunnel service: "},
      {SimServiceOperation::kQueryStatus, 2, "querying Windows tunnel shutdown: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::to_string(c.nth));
    // Each case starts from a running service; the previous case left it stopped.
    runService(kTunnel);
    observed_.Fail(c.operation, c.nth, windows::kErrorAccessDenied);
    const Result<void> stopped = stopWindowsTunnelService(Context::Background(), kTunnel, deps());
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().Text().starts_with(c.message)) << stopped.error().Text();
    EXPECT_TRUE(windows::HasWindowsCode(stopped.error(), windows::kErrorAccessDenied));
    EXPECT_EQ(record(kTunnel)->openHandles, 0);
    // Leave it stopped for the next case.
    ASSERT_TRUE(stopWindowsTunnelService(Context::Background(), kTunnel, deps()));
  }
}

}  // namespace
}  // namespace tvn::program
