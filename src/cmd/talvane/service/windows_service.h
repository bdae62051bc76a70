// The controller service: the process the service manager runs as
// "Talvane". It creates the controller, serves the local pipe, answers mesh
// STUN requests and runs the schedule, until the manager stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/service/schedule_timers.h"
#include "core/rendezvous/binding_server.h"
#include "platform/windows/named_pipe.h"
#include "platform/windows/network_interfaces.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/service_manager.h"

namespace tvn::program {

inline constexpr std::string_view kWindowsServiceName = "Talvane";
// UDP port 3478 on every local address of both families.
inline constexpr std::string_view kWindowsStunAddress = ":3478";

// How long a stopping service waits for the controller's work in progress
// (a tunnel restart after STUN discovery finishes despite the stop, within
// the controller's own start bound) before it reports stopped anyway.
inline constexpr std::chrono::seconds kWindowsStopWorkLimit{45};
// How often a stopping service tells the manager it is still stopping.
inline constexpr std::chrono::seconds kWindowsStopPendingReportInterval{2};

// The service-specific exit codes of a service that ends on its own.
enum class windowsServiceExit : std::uint32_t {
  kController = 1,     // creating the controller failed
  kPipeListener = 2,   // opening the pipe listener failed
  kPipeServer = 3,     // the pipe server ended with an error
  kStunResponder = 4,  // the mesh STUN responder ended with an error
};

// What the service is made of. The service's tasks keep running after a stop
// until their work in progress ends, so each holds its own references.
struct windowsServiceDeps {
  // Creates the controller: the state store, the log file, the controller.
  std::function<Result<std::shared_ptr<controllerOperations>>()> newController;
  std::shared_ptr<windows::NamedPipes> pipes;
  // Who the pipe's clients are.
  std::shared_ptr<windows::ProcessIdentity> identity;
  // Whose addresses make the network path's signature.
  std::shared_ptr<windows::NetworkInterfaces> interfaces;
  std::shared_ptr<scheduleTimers> timers = std::make_shared<systemScheduleTimers>();
  // Where the mesh STUN responder listens, and how it is opened there.
  std::string stunAddress = std::string(kWindowsStunAddress);
  std::function<Result<std::shared_ptr<rendezvous::BindingServer>>(std::string_view address)>
      openResponder = openMeshStunResponder;
  // Where the service's own lines go; the process logger by default, which
  // the controller's creation points at the log file.
  std::shared_ptr<Logger> logger = processLogger();
  // How long an ending service waits for the controller's work in progress.
  std::chrono::nanoseconds stopWorkLimit = kWindowsStopWorkLimit;

  // The responder without relay capability: its answers serve the endpoint
  // discovery of other members, never a relay probe.
  static Result<std::shared_ptr<rendezvous::BindingServer>> openMeshStunResponder(
      std::string_view address);
  // The process logger, which is never destroyed, as a reference that owns
  // nothing.
  static std::shared_ptr<Logger> processLogger();
};

// The service's main routine as the host runs it: `Control` is called from
// the host's thread with the manager's requests, `Execute` on the service's
// thread.
class windowsServiceHandler {
 public:
  explicit windowsServiceHandler(windowsServiceDeps deps);
  windowsServiceHandler(const windowsServiceHandler&) = delete;
  windowsServiceHandler& operator=(const windowsServiceHandler&) = delete;

  void Control(windows::ServiceControl control);

  // Starts the service and serves until a stop or shutdown request or the
  // end of the pipe server or the STUN responder; returns 0 or the
  // service-specific exit code. Once the service's context has ended, it
  // waits (stop pending, up to `stopWorkLimit`) for the controller
  // operations of the schedule and of pipe requests still in progress, so
  // that a tunnel that must come back does so before the process ends; the
  // tasks themselves are not waited for.
  std::uint32_t Execute(const std::vector<std::string>& arguments,
                        windows::ServiceStatusReporter& reporter);

 private:
  class events;

  const windowsServiceDeps deps_;
  const std::shared_ptr<events> events_;
};

// The service main of the controller service.
windows::ServiceMain windowsServiceMain(windowsServiceDeps deps);

// The windows-service role: takes no flags and no words (its flag parser is
// named "windows-service"), then runs the service "Talvane" through `host`
// and returns the host's error, for example when the process was not
// started by the service manager.
Result<void> runWindowsServiceCommand(const std::vector<std::string>& words,
                                      windows::ServiceHost& host, windowsServiceDeps deps);

}  // namespace tvn::program
