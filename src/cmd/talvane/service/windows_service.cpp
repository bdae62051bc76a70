#include "cmd/talvane/service/windows_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/detached_thread.h"
#include "base/flags.h"
#include "base/format.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/service/controller_work.h"
#include "cmd/talvane/service/network_path.h"
#include "cmd/talvane/service/service_schedule.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using windows::ServiceState;

constexpr std::uint32_t kRunningAccepts = windows::kAcceptStop | windows::kAcceptShutdown;

std::uint32_t exitCode(windowsServiceExit exit) {
  return static_cast<std::uint32_t>(exit);
}

// Runs `task` on a thread that nobody joins: the service ends without
// waiting for its tasks, which own everything they use.
Result<void> startDetached(std::function<void()> task) {
  if (Result<void> started = StartDetachedThread(std::move(task)); !started)
    return Errorf("starting a service task: %w", started.error());
  return {};
}

// Runs `action` when the scope ends, however it ends.
template <class F>
class onScopeEnd {
 public:
  explicit onScopeEnd(F action) : action_(std::move(action)) {}
  onScopeEnd(const onScopeEnd&) = delete;
  onScopeEnd& operator=(const onScopeEnd&) = delete;
  ~onScopeEnd() { action_(); }

 private:
  F action_;
};

// Waits for the controller's work in progress, up to `limit`, telling the
// manager meanwhile that the service is still stopping.
void waitForControllerWork(controllerWork& work, std::chrono::nanoseconds limit,
                           windows::ServiceStatusReporter& reporter, Logger& logger) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + kWindowsStopPendingReportInterval;
    if (work.WaitIdleUntil(std::min(next, deadline))) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      logger.Logf("Windows controller stopping with work still in progress");
      return;
    }
    reporter.Report(ServiceState::kStopPending, 0).IgnoreError();
  }
}

}  // namespace

// What the handler's wait loop waits for: the manager's requests, and the
// end of the pipe server and of the responder, each with its error. Shared
// with the tasks, which may report after Execute has returned.
class windowsServiceHandler::events {
 public:
  enum class kind { kStop, kInterrogate, kPipeEnded, kResponderEnded };
  struct event {
    kind what;
    Result<void> ended;  // for the ends of the tasks
  };

  void Control(windows::ServiceControl control) {
    {
      const std::lock_guard lock(mu_);
      switch (control) {
        case windows::ServiceControl::kStop:
        case windows::ServiceControl::kShutdown:
          stop_ = true;
          break;
        case windows::ServiceControl::kInterrogate:
          ++interrogations_;
          break;
      }
    }
    changed_.notify_all();
  }

  void PipeEnded(Result<void> ended) { Ended(pipe_, std::move(ended)); }
  void ResponderEnded(Result<void> ended) { Ended(responder_, std::move(ended)); }

  // The next event; a stop comes before anything else waiting.
  event Next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stop_ || interrogations_ > 0 || pipe_ || responder_; });
    if (stop_) return {kind::kStop, {}};
    if (interrogations_ > 0) {
      --interrogations_;
      return {kind::kInterrogate, {}};
    }
    if (pipe_) return {kind::kPipeEnded, *std::exchange(pipe_, std::nullopt)};
    return {kind::kResponderEnded, *std::exchange(responder_, std::nullopt)};
  }

 private:
  void Ended(std::optional<Result<void>>& slot, Result<void> ended) {
    {
      const std::lock_guard lock(mu_);
      slot = std::move(ended);
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;                      // guarded by mu_
  int interrogations_ = 0;                 // guarded by mu_
  std::optional<Result<void>> pipe_;       // guarded by mu_
  std::optional<Result<void>> responder_;  // guarded by mu_
};

Result<std::shared_ptr<rendezvous::BindingServer>> windowsServiceDeps::openMeshStunResponder(
    std::string_view address) {
  Result<std::unique_ptr<rendezvous::BindingServer>> opened =
      rendezvous::NewBindingServerWithOptions(address, false);
  if (!opened) return opened.error();
  return std::shared_ptr<rendezvous::BindingServer>(std::move(*opened));
}

std::shared_ptr<Logger> windowsServiceDeps::processLogger() {
  // An aliasing pointer with no owner: the process logger lives as long as
  // the process.
  return std::shared_ptr<Logger>(std::shared_ptr<void>(), &ProcessLogger());
}

windowsServiceHandler::windowsServiceHandler(windowsServiceDeps deps)
    : deps_(std::move(deps)), events_(std::make_shared<events>()) {}

void windowsServiceHandler::Control(windows::ServiceControl control) {
  events_->Control(control);
}

std::uint32_t windowsServiceHandler::Execute(const std::vector<std::string>& /*arguments*/,
                                             windows::ServiceStatusReporter& reporter) {
  // Status reports cannot be taken back: a failed one leaves the manager
  // with the previous state, and the service goes on to its own outcome.
  reporter.Report(ServiceState::kStartPending, 0).IgnoreError();
  Logger& logger = *deps_.logger;

  const CancelContext service = WithCancel(Context::Background());
  const onScopeEnd cancelOnReturn([&service] { service.cancel(); });

  Result<std::shared_ptr<controllerOperations>> created = deps_.newController();
  if (!created) {
    logger.Logf("starting Windows controller: %v", created.error());
    return exitCode(windowsServiceExit::kController);
  }
  const auto work = std::make_shared<controllerWork>(std::move(*created));
  // However the service ends: its context ends, then the controller's work
  // in progress gets its time. Declared before the listener's and the
  // responder's closing, which therefore come first.
  const onScopeEnd finishWork([&service, &work, &reporter, &logger, this] {
    service.cancel();
    waitForControllerWork(*work, deps_.stopWorkLimit, reporter, logger);
  });

  Result<std::unique_ptr<windows::NamedPipeListener>> opened = program::listen(*deps_.pipes);
  if (!opened) {
    logger.Logf("opening Windows controller pipe: %v", opened.error());
    return exitCode(windowsServiceExit::kPipeListener);
  }
  const std::shared_ptr<windows::NamedPipeListener> listener = std::move(*opened);
  const onScopeEnd closeListener([&listener] { listener->Close(); });

  std::shared_ptr<rendezvous::BindingServer> responder;
  if (Result<std::shared_ptr<rendezvous::BindingServer>> stun =
          deps_.openResponder(deps_.stunAddress);
      stun) {
    responder = std::move(*stun);
  } else {
    logger.Logf("mesh STUN eligibility unavailable: %v", stun.error());
  }
  const onScopeEnd closeResponder([&responder] {
    if (responder) responder->Close();
  });

  const Context& ctx = service.context;
  if (responder) {
    Result<void> started = startDetached(
        [ctx, responder, events = events_] { events->ResponderEnded(responder->Serve(ctx)); });
    if (!started) {
      // The mesh works without a responder of its own, as when its port
      // is taken.
      logger.Logf("mesh STUN eligibility unavailable: %v", started.error());
    }
  }
  const windowsPipeServer server{.controller = work, .identity = deps_.identity};
  if (Result<void> started = startDetached([ctx, listener, server, events = events_] {
        events->PipeEnded(program::serve(ctx, *listener, server));
      });
      !started) {
    logger.Logf("Windows controller pipe stopped: %v", started.error());
    return exitCode(windowsServiceExit::kPipeServer);
  }
  if (Result<void> started = startDetached([ctx, controller = work, interfaces = deps_.interfaces,
                                            timers = deps_.timers, logger = deps_.logger] {
        runWindowsSchedule(
            ctx, *controller, [&interfaces] { return networkPathSignature(*interfaces); }, *timers,
            *logger);
      });
      !started) {
    // Without its schedule the controller would serve requests but never
    // keep its meshes in sync: the manager's recovery restarts it instead.
    logger.Logf("starting Windows controller: %v", started.error());
    return exitCode(windowsServiceExit::kController);
  }

  reporter.Report(ServiceState::kRunning, kRunningAccepts).IgnoreError();

  for (;;) {
    events::event next = events_->Next();
    switch (next.what) {
      case events::kind::kStop:
        reporter.Report(ServiceState::kStopPending, 0).IgnoreError();
        service.cancel();
        listener->Close();
        return 0;
      case events::kind::kInterrogate:
        reporter.Report(ServiceState::kRunning, kRunningAccepts).IgnoreError();
        break;
      case events::kind::kPipeEnded:
        if (ctx.Done() || next.ended ||
            windows::HasWindowsCode(next.ended.error(), windows::kErrorOperationAborted))
          return 0;
        logger.Logf("Windows controller pipe stopped: %v", next.ended.error());
        return exitCode(windowsServiceExit::kPipeServer);
      case events::kind::kResponderEnded:
        if (ctx.Done() || next.ended) return 0;
        logger.Logf("Windows mesh STUN service stopped: %v", next.ended.error());
        return exitCode(windowsServiceExit::kStunResponder);
    }
  }
}

windows::ServiceMain windowsServiceMain(windowsServiceDeps deps) {
  const auto handler = std::make_shared<windowsServiceHandler>(std::move(deps));
  windows::ServiceMain main;
  main.onControl = [handler](windows::ServiceControl control) { handler->Control(control); };
  main.run = [handler](const std::vector<std::string>& arguments,
                       windows::ServiceStatusReporter& reporter) {
    return handler->Execute(arguments, reporter);
  };
  return main;
}

Result<void> runWindowsServiceCommand(const std::vector<std::string>& words,
                                      windows::ServiceHost& host, windowsServiceDeps deps) {
  FlagSet flags("windows-service");
  if (Result<void> parsed = flags.Parse(words); !parsed) return parsed.error();
  if (!flags.Args().empty())
    return Error::New("windows-service does not accept positional arguments");
  return host.Run(kWindowsServiceName,
                  [deps = std::move(deps)] { return windowsServiceMain(deps); });
}

}  // namespace tvn::program
