/*
 * Drives the controller service through a simulated service manager, named pipes, process
 * identity, network interfaces and manually fired schedule timers, with a fake controller behind
 * it. Each test builds its dependencies with `Deps`, and `Start` installs and starts the service,
 * whose main the manager runs on a thread of its own. The main is wrapped so that every state it
 * reports is recorded. Tests then act through the pipe, a UDP client or delivered controls, and
 * check the recorded states, the exit codes and the log lines. The fixture's destructor stops the
 * service, drops its own references and then requires the fake controller to be freed, so each
 * test also checks that no task of the service keeps it. The last tests run the role command
 * through a host that runs the main inline.
 */
#include "cmd/talvane/service/windows_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/output.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/service/service_schedule.h"
#include "cmd/talvane/testing/fake_controller.h"
#include "cmd/talvane/testing/manual_schedule_timers.h"
#include "core/rendezvous/stun.h"
#include "net/udp_socket.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_network_interfaces.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/sim/sim_service_manager.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::ServiceControl;
using windows::ServiceState;

// The bound on every wait for a state, a call or a listing, so that a test fails instead of
// hanging when the service never gets there.
constexpr auto kWait = 10s;
// The exact prefix the fixed clock of `logSink` gives in UTC; `Lines` checks it on every line and
// strips it.
constexpr std::string_view kStamp = "2024/05/06 07:08:09 ";
// The process on the client end of the pipe: a user of the console session.
constexpr std::uint32_t kClientProcess = 4242;
// An elevated process in the active console session, made the pipe's client only for the "sync"
// request of the bounded-stop test.
constexpr std::uint32_t kElevatedClientProcess = 4343;

// The service's own log, stamped at a fixed time.
struct logSink {
  StringOutput output;
  // The clock returns the same instant on every call, so every line starts with `kStamp`.
  Logger logger{output, LogTime::kUtc, [] {
                  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s;
                }};

  // The messages, without their stamps.
  std::vector<std::string> Lines() const {
    // Splits on '\n': "A\nB\n" gives {"A", "B"} with no empty last line, because the loop ends
    // once `start` reaches the size; a last line without '\n' is taken up to the end, since `find`
    // gives npos.
    std::vector<std::string> lines;
    const std::string text = output.Text();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      EXPECT_TRUE(line.starts_with(kStamp)) << line;
      // `min` keeps `substr` in range for a line shorter than the stamp, after the expectation
      // above has already failed.
      lines.push_back(line.substr(std::min(kStamp.size(), line.size())));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
};

// The simulated interfaces, counting how often they are listed.
class countingInterfaces final : public windows::NetworkInterfaces {
 public:
  // Counts every listing, failed ones included, so tests wait on `Calls` to know a check ran, not
  // that it succeeded.
  Result<std::vector<windows::NetworkInterface>> List() override {
    Result<std::vector<windows::NetworkInterface>> listed = sim.List();
    {
      const std::lock_guard lock(mu_);
      ++calls_;
    }
    // Notifies after the lock is released; a waiter that missed the notification still sees the
    // count, because `wait_for` tests its predicate under the lock first.
    changed_.notify_all();
    return listed;
  }
  int Calls() {
    const std::lock_guard lock(mu_);
    return calls_;
  }
  // Returns false if fewer than `count` listings have happened after `kWait`.
  bool WaitForCalls(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return calls_ >= count; });
  }

  windows::SimNetworkInterfaces sim;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// Passes reports on to the manager and keeps the states reported.
class recordingReporter final : public windows::ServiceStatusReporter {
 public:
  // The states and their mutex are shared with the fixture, because this reporter lives on the
  // manager's thread inside the wrapped main; a state is recorded before it is passed on, so it is
  // kept even if the inner report fails.
  recordingReporter(windows::ServiceStatusReporter& inner,
                    std::shared_ptr<std::vector<ServiceState>> states,
                    std::shared_ptr<std::mutex> mu)
      : inner_(inner), states_(std::move(states)), mu_(std::move(mu)) {}
  Result<void> Report(ServiceState state, std::uint32_t accepted, std::uint32_t win32Exit,
                      std::uint32_t serviceExit) override {
    {
      const std::lock_guard lock(*mu_);
      states_->push_back(state);
    }
    return inner_.Report(state, accepted, win32Exit, serviceExit);
  }

 private:
  windows::ServiceStatusReporter& inner_;
  std::shared_ptr<std::vector<ServiceState>> states_;
  std::shared_ptr<std::mutex> mu_;
};

// Pipes whose listener fails to accept with the error the test chose.
class failingAcceptPipes final : public windows::NamedPipes {
 public:
  explicit failingAcceptPipes(Error error) : error_(std::move(error)) {}
  // Opens a real simulated listener, so the name is taken and `Close` frees it, but wraps it so
  // that every accept fails; dialling passes straight through.
  Result<std::unique_ptr<windows::NamedPipeListener>> Listen(
      std::string_view name, std::string_view sddl,
      const windows::NamedPipeOptions& options) override {
    Result<std::unique_ptr<windows::NamedPipeListener>> inner = sim_.Listen(name, sddl, options);
    if (!inner) return inner.error();
    return std::unique_ptr<windows::NamedPipeListener>(
        std::make_unique<listener>(std::move(*inner), error_));
  }
  Result<std::unique_ptr<windows::NamedPipeConnection>> Dial(const Context& ctx,
                                                             std::string_view name) override {
    return sim_.Dial(ctx, name);
  }

 private:
  class listener final : public windows::NamedPipeListener {
   public:
    listener(std::unique_ptr<windows::NamedPipeListener> inner, Error error)
        : inner_(std::move(inner)), error_(std::move(error)) {}
    // Ignores the context and never blocks, so the pipe server gets the error on its first accept.
    Result<std::unique_ptr<windows::NamedPipeConnection>> Accept(const Context&) override {
      return error_;
    }
    // Forwards the close so the simulated pipes release the name.
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<windows::NamedPipeListener> inner_;
    Error error_;
  };

  windows::SimNamedPipes sim_;
  Error error_;
};

// A UDP socket whose every receive fails with the error the test chose.
class failingSocket final : public net::UDPSocket {
 public:
  explicit failingSocket(Error error) : error_(std::move(error)) {}
  // The address is fixed; sends and deadlines succeed without effect, and `Close` does nothing, so
  // every receive, before or after a close, returns the chosen error.
  net::UDPAddr LocalAddr() const override { return {IPAddr::Parse("127.0.0.1").value(), 3478}; }
  Result<void> SendTo(std::span<const std::uint8_t>, const net::UDPAddr&) override { return {}; }
  Result<net::Datagram> ReceiveFrom(std::span<std::uint8_t>) override { return error_; }
  Result<void> SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {
    return {};
  }
  void Close() override {}

 private:
  Error error_;
};

// A free UDP port on the loopback address, for a responder the test talks to.
std::uint16_t FreeLoopbackPort() {
  // Binding port 0 lets the system choose a free port, which is read and then released for the
  // responder to open; 0 is returned after a failed expectation.
  Result<std::unique_ptr<net::UDPSocket>> probe = net::ListenUDP("127.0.0.1:0");
  EXPECT_TRUE(probe.has_value());
  if (!probe) return 0;
  const std::uint16_t port = (*probe)->LocalAddr().port;
  (*probe)->Close();
  return port;
}

// The controller service on a simulated machine: its service manager runs the
// service's main on a thread of its own, as the real dispatcher does.
class WindowsServiceTest : public ::testing::Test {
 protected:
  // By default the pipe's client is a non-elevated process in session 1, which is also the active
  // console session. The one interface that is up with one IPv4 address gives the schedule its
  // first signature, and the empty menu state is what "status" returns.
  WindowsServiceTest() {
    pipes->SetDefaultClient({.processId = kClientProcess, .sessionId = 1});
    identity->SetActiveConsoleSession(1);
    identity->SetProcess(kClientProcess, {.session = 1, .elevated = false});
    identity->SetProcess(kElevatedClientProcess, {.session = 1, .elevated = true});
    interfaces->sim.Set(
        {windows::NetworkInterface{.name = "eth",
                                   .index = 4,
                                   .up = true,
                                   .loopback = false,
                                   .addresses = {IPPrefix::Parse("192.168.1.10/24").value()}}});
    controller->setState(
        menuState{.Version = kMenuStateVersion, .Meshes = std::vector<menuMesh>{}});
  }

  ~WindowsServiceTest() override {
    // Runs before the stop, so that work a test left held does not keep the stop pending until its
    // limit.
    controller->release();
    if (service) {
      // A service still running is stopped; its main must return.
      // One that has already stopped refuses the control (1062).
      service->Stop().IgnoreError();
      EXPECT_TRUE(manager->WaitForState("Talvane", ServiceState::kStopped, kWait));
    }
    // After this the manager's threads have ended, and with them the service's main.
    manager->JoinAll();
    // The resolver and the test's own copy of the control handler hold the
    // service's main, and with it its dependencies.
    manager->SetProgramResolver(nullptr);
    {
      const std::lock_guard lock(*mu);
      control = nullptr;
    }
    // Every task of the service lets go of the controller once its work is
    // done: nothing it used outlives the test.
    const std::weak_ptr<fakeController> weak = controller;
    // Drops the fixture's own reference; the tasks may let go of theirs a moment after the main
    // returns, because the main does not wait for them, hence the polling up to `kWait`.
    controller.reset();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired()) << "a task of the service still holds the controller";
  }

  windowsServiceDeps Deps() {
    windowsServiceDeps deps;
    // Hands out the fixture's fake on every call; the lambda holds its own reference, which is why
    // the resolver is cleared before the destructor's check.
    deps.newController = [c = controller]() -> Result<std::shared_ptr<controllerOperations>> {
      return std::shared_ptr<controllerOperations>(c);
    };
    deps.pipes = pipes;
    deps.identity = identity;
    deps.interfaces = interfaces;
    deps.timers = timers;
    // Port 0 gives every test a free responder port, so tests that ignore the responder never
    // collide on the fixed STUN port.
    deps.stunAddress = "127.0.0.1:0";
    // The aliasing constructor makes the logger share ownership of the whole `logSink`, so the
    // sink lives as long as the service holds the logger.
    deps.logger = std::shared_ptr<Logger>(log, &log->logger);
    return deps;
  }

  // Installs the service "Talvane" running `deps` and starts it.
  void Start(windowsServiceDeps deps) {
    // The manager asks the resolver for the main of each service it starts; only the service's own
    // name gets one. The main's control handler is stored under `*mu` for `Deliver`, and `run` is
    // wrapped so every report passes through a `recordingReporter`.
    manager->SetProgramResolver(
        [this, deps](const std::string& name,
                     const windows::ServiceConfig&) -> std::optional<windows::ServiceMain> {
          if (name != "Talvane") return std::nullopt;
          windows::ServiceMain inner = windowsServiceMain(deps);
          {
            const std::lock_guard lock(*mu);
            control = inner.onControl;
          }
          windows::ServiceMain outer;
          outer.onControl = inner.onControl;
          // Captures copies of the shared pointers, not `this`, so the wrapper does not depend on
          // the fixture object.
          outer.run = [inner, states = states, mu = mu](const std::vector<std::string>& arguments,
                                                        windows::ServiceStatusReporter& reporter) {
            recordingReporter recording(reporter, states, mu);
            return inner.run(arguments, recording);
          };
          return outer;
        });
    windows::SimServiceManagerConnector connector(manager);
    Result<std::unique_ptr<windows::ServiceManager>> scm = connector.Connect();
    ASSERT_TRUE(scm.has_value());
    windows::ServiceConfig config;
    // The resolver above matches by name only; this command line is not consulted by it.
    config.binaryPathName = R"("C:\Program Files\Quenlor\Talvane\talvane.exe" windows-service)";
    Result<std::unique_ptr<windows::Service>> created = (*scm)->Create("Talvane", config);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    service = std::move(*created);
    // Returns once the manager has accepted the start, not once the service runs, so tests wait
    // for the running state separately.
    Result<void> started = service->Start({});
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }

  void StartRunning() {
    Start(Deps());
    ASSERT_TRUE(manager->WaitForState("Talvane", ServiceState::kRunning, kWait));
  }

  // The service's exit once it has stopped: the Windows code and the
  // service-specific one.
  std::pair<std::uint32_t, std::uint32_t> WaitForExit() {
    // A service that ends with its own code reports `kErrorServiceSpecificError` as the Windows
    // code, as the failure tests below expect; {0, 0} is returned after a failed expectation.
    EXPECT_TRUE(manager->WaitForState("Talvane", ServiceState::kStopped, kWait));
    const std::optional<windows::SimServiceRecord> record = manager->Find("Talvane");
    EXPECT_TRUE(record.has_value());
    if (!record) return {};
    return {record->status.win32ExitCode, record->status.serviceExitCode};
  }

  std::vector<ServiceState> States() {
    const std::lock_guard lock(*mu);
    return *states;
  }

  // Copies the handler under the lock and calls it outside it: a handler that reported on this
  // thread would take the same mutex in `recordingReporter` and deadlock otherwise.
  void Deliver(ServiceControl delivered) {
    std::function<void(ServiceControl)> onControl;
    {
      const std::lock_guard lock(*mu);
      onControl = control;
    }
    ASSERT_TRUE(static_cast<bool>(onControl));
    onControl(delivered);
  }

  // Sends one request over the service's pipe, or over `through`, bounded by `kWait`; the cancel
  // afterwards frees the timeout's resources.
  std::pair<windowsPipeResponse, Result<void>> Call(std::string operation,
                                                    windows::NamedPipes* through = nullptr) {
    windowsPipeRequest request;
    request.Operation = std::move(operation);
    const CancelContext limited = WithTimeout(Context::Background(), kWait);
    auto called = callWindowsController(limited.context, through ? *through : *pipes, request);
    limited.cancel();
    return called;
  }

  std::shared_ptr<windows::SimServiceManagerState> manager =
      std::make_shared<windows::SimServiceManagerState>();
  std::unique_ptr<windows::Service> service;
  std::shared_ptr<windows::SimNamedPipes> pipes = std::make_shared<windows::SimNamedPipes>();
  std::shared_ptr<windows::SimProcessIdentity> identity =
      std::make_shared<windows::SimProcessIdentity>();
  std::shared_ptr<countingInterfaces> interfaces = std::make_shared<countingInterfaces>();
  std::shared_ptr<manualScheduleTimers> timers = std::make_shared<manualScheduleTimers>();
  std::shared_ptr<fakeController> controller = std::make_shared<fakeController>();
  std::shared_ptr<logSink> log = std::make_shared<logSink>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ServiceState>> states = std::make_shared<std::vector<ServiceState>>();
  // Written by the resolver on the manager's thread, read by `Deliver` on the test's thread.
  std::function<void(ServiceControl)> control;  // guarded by *mu
};

TEST_F(WindowsServiceTest, ReachesRunningServesThePipeAndTheResponderAndStopsCleanly) {
  windowsServiceDeps deps = Deps();
  const std::uint16_t port = FreeLoopbackPort();
  deps.stunAddress = "127.0.0.1:" + std::to_string(port);
  Start(deps);
  ASSERT_TRUE(manager->WaitForState("Talvane", ServiceState::kRunning, kWait));
  const std::optional<windows::SimServiceRecord> running = manager->Find("Talvane");
  ASSERT_TRUE(running.has_value());
  // Stop and shutdown are the only controls accepted while running; pause and continue are not.
  EXPECT_EQ(running->status.controlsAccepted, windows::kAcceptStop | windows::kAcceptShutdown);
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning}));
  EXPECT_EQ(pipes->ServedSddl(kWindowsPipeName), std::string(kWindowsPipeSDDL));

  // The pipe answers "status" with the controller's menu state.
  auto [response, called] = Call("status");
  ASSERT_TRUE(called.has_value()) << called.error().Text();
  EXPECT_TRUE(response.OK);
  EXPECT_EQ(response.State,
            (menuState{.Version = kMenuStateVersion, .Meshes = std::vector<menuMesh>{}}));
  // One call shows that "status" is answered from the controller, not from a copy kept by the
  // service.
  EXPECT_EQ(controller->count("menuState"), 1);

  // The responder answers a Binding request with the address it came from,
  // without the relay tag.
  Result<std::unique_ptr<net::UDPSocket>> client = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(client.has_value());
  const net::UDPAddr responder{IPAddr::Parse("127.0.0.1").value(), port};
  // An arbitrary transaction id, checked to be echoed in the answer.
  const rendezvous::TransactionID id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE((*client)->SetReadDeadline(std::chrono::steady_clock::now() + kWait).has_value());
  ASSERT_TRUE((*client)->SendTo(rendezvous::EncodeBindingRequest(id), responder).has_value());
  std::array<std::uint8_t, 1500> buffer{};
  Result<net::Datagram> answer = (*client)->ReceiveFrom(buffer);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->source, responder);
  Result<rendezvous::Message> message =
      rendezvous::DecodeMessage(std::span<const std::uint8_t>(buffer.data(), answer->size));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, rendezvous::kBindingSuccessResponse);
  EXPECT_EQ(message->transaction_id, id);
  // On loopback no address translation happens, so the mapped address is exactly the client
  // socket's own.
  EXPECT_EQ(rendezvous::XORMappedAddress(*message).value(), (*client)->LocalAddr());
  // The responder is opened without relay capability, so its answers never carry the relay tag.
  EXPECT_FALSE(rendezvous::HasRelayTag(*message));

  Result<windows::ServiceStatus> stopping = service->Stop();
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(WaitForExit(), std::make_pair(0u, 0u));
  // Stopped is not among the recorded states: it is reached after the main returns, outside the
  // wrapped reporter. One stop-pending report is enough here, since no work is in progress.
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kStopPending}));
  // A clean start and stop write nothing to the service's log.
  EXPECT_EQ(log->Lines(), std::vector<std::string>{});
  // The pipe and the port are free again.
  auto [after, refused] = Call("status");
  ASSERT_FALSE(refused.has_value());
  // With the pipe closed, a client gets the "not available" error instead of an answer.
  EXPECT_EQ(refused.error().Text(), "the Talvane service is not available");
  // The system lets go of the port once the responder's last receive has
  // returned, a moment after the close.
  Result<std::unique_ptr<net::UDPSocket>> again = net::ListenUDP(deps.stunAddress);
  // Retries until the system has released the port, at most for `kWait`.
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !again && std::chrono::steady_clock::now() < deadline;
       again = net::ListenUDP(deps.stunAddress))
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(WindowsServiceTest, AShutdownEndsTheServiceWithSuccess) {
  StartRunning();
  Deliver(ServiceControl::kShutdown);
  EXPECT_EQ(WaitForExit(), std::make_pair(0u, 0u));
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kStopPending}));
}

TEST_F(WindowsServiceTest, AnInterrogationReportsTheStatusAgain) {
  StartRunning();
  // Each interrogation adds one report of the running state.
  Deliver(ServiceControl::kInterrogate);
  Deliver(ServiceControl::kInterrogate);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The reports may arrive after `Deliver` returns, so the test polls until all four are recorded.
  while (States().size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kRunning, ServiceState::kRunning}));
  EXPECT_EQ(manager->Find("Talvane")->status.state, ServiceState::kRunning);
  // Still serving.
  EXPECT_TRUE(Call("status").second.has_value());
}

TEST_F(WindowsServiceTest, WithTheStunPortTakenTheServiceRunsWithoutAResponder) {
  // Holding the port first makes opening the responder fail, which must not stop the service.
  Result<std::unique_ptr<net::UDPSocket>> taken = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  windowsServiceDeps deps = Deps();
  deps.stunAddress = (*taken)->LocalAddr().String();
  Start(deps);
  ASSERT_TRUE(manager->WaitForState("Talvane", ServiceState::kRunning, kWait));
  const std::vector<std::string> lines = log->Lines();
  // The only line logged is the one about the missing responder; the pipe is served and the exit
  // is clean.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("mesh STUN eligibility unavailable: listen for mesh STUN: "))
      << lines[0];
  EXPECT_TRUE(Call("status").second.has_value());
  ASSERT_TRUE(service->Stop().has_value());
  EXPECT_EQ(WaitForExit(), std::make_pair(0u, 0u));
}

TEST_F(WindowsServiceTest, WithThePipeNameServedElsewhereTheServiceEndsWithCodeTwo) {
  // Taking the pipe name first makes the service's own listen fail, before it ever reports
  // running.
  Result<std::unique_ptr<windows::NamedPipeListener>> other =
      pipes->Listen(kWindowsPipeName, kWindowsPipeSDDL, {});
  ASSERT_TRUE(other.has_value());
  Start(Deps());
  EXPECT_EQ(WaitForExit(), std::make_pair(windows::kErrorServiceSpecificError, 2u));
  EXPECT_EQ(States(), std::vector<ServiceState>{ServiceState::kStartPending});
  const std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("opening Windows controller pipe: ")) << lines[0];
  // No schedule ran.
  EXPECT_EQ(controller->count("syncAll"), 0);
}

TEST_F(WindowsServiceTest, AControllerThatCannotBeCreatedEndsTheServiceWithCodeOne) {
  windowsServiceDeps deps = Deps();
  // Creation fails before anything else starts: exit code 1, one line with the error, and no pipe
  // ever served.
  deps.newController = []() -> Result<std::shared_ptr<controllerOperations>> {
    return Error::New("windows state root must be absolute");
  };
  Start(deps);
  EXPECT_EQ(WaitForExit(), std::make_pair(windows::kErrorServiceSpecificError, 1u));
  EXPECT_EQ(States(), std::vector<ServiceState>{ServiceState::kStartPending});
  EXPECT_EQ(log->Lines(), std::vector<std::string>{
                              "starting Windows controller: windows state root must be absolute"});
  EXPECT_EQ(pipes->ServedSddl(kWindowsPipeName), std::nullopt);
}

TEST_F(WindowsServiceTest, AStopDuringWorkThatDoesNotEndEndsTheServiceAfterItsBound) {
  // Holding "syncAll" blocks the schedule's first sync; the stop limit is cut to 300ms so the test
  // finishes quickly.
  controller->hold("syncAll");
  windowsServiceDeps deps = Deps();
  deps.stopWorkLimit = 300ms;
  Start(deps);
  ASSERT_TRUE(manager->WaitForState("Talvane", ServiceState::kRunning, kWait));
  ASSERT_TRUE(controller->waitForCalls("syncAll", 1, kWait));
  // An administrator's "sync" is in progress too.
  pipes->SetDefaultClient({.processId = kElevatedClientProcess, .sessionId = 1, .elevated = true});
  auto request = std::async(std::launch::async, [this] { return Call("sync"); });
  ASSERT_TRUE(controller->waitForCalls("syncAll", 2, kWait));

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(service->Stop().has_value());
  EXPECT_EQ(WaitForExit(), std::make_pair(0u, 0u));
  // The stop waited the whole limit, then reported stopped with a clean exit and one log line.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 300ms);
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kStopPending}));
  EXPECT_EQ(log->Lines(),
            std::vector<std::string>{"Windows controller stopping with work still in progress"});
  // The service ended while its work was still going on.
  EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(controller->count("syncAll"), 2);

  // The request accepted before the stop still gets its answer.
  controller->release("syncAll");
  // The pipe request outlives the service's main and is still answered once its work is released.
  auto [response, called] = request.get();
  EXPECT_TRUE(called.has_value()) << called.error().Text();
  EXPECT_TRUE(response.OK);
}

// The controller work a stop finds in progress: the schedule's first sync,
// or a pipe request.
struct WorkCase {
  std::string label;
  std::string operation;  // the controller operation held
  std::string request;    // the pipe request that calls it; empty: the schedule
};

// Gives the parameter's label to gtest's output.
void PrintTo(const WorkCase& c, std::ostream* out) {
  *out << c.label;
}

class StopWorkTest : public WindowsServiceTest, public ::testing::WithParamInterface<WorkCase> {};

// Unlike the bounded test, the work is released within the limit, so the stop ends with no log
// line.
TEST_P(StopWorkTest, AStopWaitsForTheControllerWorkInProgressBeforeReportingStopped) {
  const WorkCase& c = GetParam();
  controller->hold(c.operation);
  StartRunning();
  std::future<std::pair<windowsPipeResponse, Result<void>>> request;
  // In the schedule's case no request is sent and the future stays invalid, as checked after the
  // exit.
  if (!c.request.empty())
    request = std::async(std::launch::async, [this, &c] { return Call(c.request); });
  ASSERT_TRUE(controller->waitForCalls(c.operation, 1, kWait));

  ASSERT_TRUE(service->Stop().has_value());
  // Stopping, and it stays so while the work goes on.
  EXPECT_FALSE(manager->WaitForState("Talvane", ServiceState::kStopped, 300ms));
  EXPECT_EQ(manager->Find("Talvane")->status.state, ServiceState::kStopPending);

  controller->release(c.operation);
  EXPECT_EQ(WaitForExit(), std::make_pair(0u, 0u));
  if (request.valid()) request.get();
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                       ServiceState::kStopPending}));
  EXPECT_TRUE(log->Lines().empty()) << log->output.Text();
}

INSTANTIATE_TEST_SUITE_P(Work, StopWorkTest,
                         ::testing::Values(WorkCase{"the schedule's sync", "syncAll", ""},
                                           WorkCase{"a pipe request", "menuState", "status"}));

// Adding an IPv6 address changes the network path's signature, so the next check must reload the
// profiles.
TEST_F(WindowsServiceTest, TheNetworkPathIsCheckedEveryFiveSeconds) {
  StartRunning();
  // The schedule's timers are all armed and its first listing is taken before the interfaces
  // change, so that listing is the baseline signature.
  ASSERT_TRUE(timers->WaitForTimers(3, kWait));
  // The schedule has taken its first signature.
  ASSERT_TRUE(interfaces->WaitForCalls(1));

  // A cable is plugged in: a new usable address.
  interfaces->sim.Set(
      {windows::NetworkInterface{.name = "eth",
                                 .index = 4,
                                 .up = true,
                                 .loopback = false,
                                 .addresses = {IPPrefix::Parse("192.168.1.10/24").value(),
                                               IPPrefix::Parse("2001:db8::10/64").value()}}});
  const auto fired = timers->Advance(kWindowsNetworkCheckPeriod);
  EXPECT_EQ(manualScheduleTimers::Count(fired, kWindowsNetworkCheckPeriod), std::make_pair(1, 0));
  ASSERT_TRUE(controller->waitForCalls("reloadWindowsProfiles", 1, kWait));

  // The listing fails once: no reload; the next good listing reloads, once.
  interfaces->sim.FailNext(1);
  for (int i = 0; i < 3; ++i) {
    const int listed = interfaces->Calls();
    timers->Advance(kWindowsNetworkCheckPeriod);
    ASSERT_TRUE(interfaces->WaitForCalls(listed + 1));
  }
  // The next check comes after the last one's reload, if any.
  const int listed = interfaces->Calls();
  timers->Advance(kWindowsNetworkCheckPeriod);
  ASSERT_TRUE(interfaces->WaitForCalls(listed + 1));
  EXPECT_EQ(controller->count("reloadWindowsProfiles"), 2);
}

// A task that ends on its own: a failing pipe accept or a failing responder receive, with the exit
// pair and the log-line prefixes the service must produce.
struct EndCase {
  std::string label;
  // The pipe server's accept fails with `error`; otherwise the responder's
  // receive does.
  bool pipe;
  Error error;
  std::pair<std::uint32_t, std::uint32_t> exit;
  std::vector<std::string> lines;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.label;
}

class ServiceEndTest : public WindowsServiceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ServiceEndTest, ATaskThatEndsOnItsOwnEndsTheService) {
  const EndCase& c = GetParam();
  windowsServiceDeps deps = Deps();
  if (c.pipe) {
    // The failing pipes replace the fixture's pipes, so the listen succeeds and the service
    // reaches running before the first accept fails.
    deps.pipes = std::make_shared<failingAcceptPipes>(c.error);
  } else {
    // The responder is opened as usual but on a socket whose every receive fails.
    deps.openResponder =
        [error = c.error](std::string_view) -> Result<std::shared_ptr<rendezvous::BindingServer>> {
      return std::make_shared<rendezvous::BindingServer>(
          std::make_unique<failingSocket>(error), false,
          [] { return std::chrono::steady_clock::now(); });
    };
  }
  Start(deps);
  EXPECT_EQ(WaitForExit(), c.exit);
  // Both kinds of end come after running, with no stop-pending report.
  EXPECT_EQ(States(),
            (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning}));
  const std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), c.lines.size());
  // The pipe server may add its own context to the accept error.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(c.error.Text())) << lines[i];
  }
}

// An aborted accept and a closed socket end the service with a clean exit and no log line; any
// other error gives code 3 for the pipe or 4 for the responder, with one line.
INSTANTIATE_TEST_SUITE_P(
    Ends, ServiceEndTest,
    ::testing::Values(
        EndCase{"pipe accept fails",
                true,
                windows::WindowsError(windows::kErrorNotEnoughMemory),
                {windows::kErrorServiceSpecificError, 3},
                {"Windows controller pipe stopped: "}},
        EndCase{"pipe listener closed",
                true,
                windows::WindowsError(windows::kErrorOperationAborted),
                {0, 0},
                {}},
        EndCase{"responder read fails",
                false,
                Error::New("network is down"),
                {windows::kErrorServiceSpecificError, 4},
                {"Windows mesh STUN service stopped: read mesh STUN packet: network is down"}},
        EndCase{"responder socket closed", false, net::kErrClosed, {0, 0}, {}}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
      // Removes spaces from the label, since gtest test names may only hold letters, digits and
      // underscores.
      std::string name;
      for (const char ch : info.param.label)
        if (ch != ' ') name += ch;
      return name;
    });

// Runs the main on the calling thread, as the dispatcher runs it, and stops
// it as soon as it reports running.
class inlineHost final : public windows::ServiceHost {
 public:
  // Records the service name, then returns the host failure before making the main; otherwise runs
  // the main on the calling thread and keeps its exit code.
  Result<void> Run(std::string_view serviceName,
                   std::function<windows::ServiceMain()> makeMain) override {
    ran = std::string(serviceName);
    if (failure) return *failure;
    windows::ServiceMain main = makeMain();
    stoppingReporter reporter(main);
    exit = main.run({}, reporter);
    return {};
  }

  std::optional<Error> failure;
  std::optional<std::string> ran;
  std::optional<std::uint32_t> exit;

 private:
  class stoppingReporter final : public windows::ServiceStatusReporter {
   public:
    explicit stoppingReporter(windows::ServiceMain& main) : main_(main) {}
    Result<void> Report(ServiceState state, std::uint32_t, std::uint32_t, std::uint32_t) override {
      // A stop is delivered as soon as running is reported, so `run` returns right after its
      // start.
      if (state == ServiceState::kRunning) main_.onControl(ServiceControl::kStop);
      return {};
    }

   private:
    windows::ServiceMain& main_;
  };
};

TEST_F(WindowsServiceTest, TheRoleRunsTheServiceTalvaneThroughTheHost) {
  // No words and a lone "--" are both accepted.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, std::vector<std::string>{"--"}}) {
    inlineHost host;
    Result<void> ran = runWindowsServiceCommand(words, host, Deps());
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
    EXPECT_EQ(host.ran, "Talvane");
    EXPECT_EQ(host.exit, 0u);
  }
  // The host's own failure, such as a process the manager did not start, is
  // the role's.
  inlineHost host;
  // The error the host returns, as the comment above describes.
  const Error refused = windows::WindowsError(1063);
  host.failure = refused;
  Result<void> ran = runWindowsServiceCommand({}, host, Deps());
  ASSERT_FALSE(ran.has_value());
  // The role returns the host's error, not one of its own.
  EXPECT_TRUE(ran.error().SameAs(refused));
}

// Refused words end the role with the flag parser's error before the host is ever called, so `ran`
// stays empty.
TEST_F(WindowsServiceTest, TheRoleRefusesWordsBeforeTouchingTheHost) {
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"extra"}, "windows-service does not accept positional arguments"},
      {{"--", "extra"}, "windows-service does not accept positional arguments"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    inlineHost host;
    Result<void> ran = runWindowsServiceCommand(c.words, host, Deps());
    ASSERT_FALSE(ran.has_value()) << c.error;
    EXPECT_EQ(ran.error().Text(), c.error);
    EXPECT_FALSE(host.ran.has_value()) << c.error;
  }
}

}  // namespace
}  // namespace tvn::program
