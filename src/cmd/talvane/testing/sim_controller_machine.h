// A simulated machine running the controller, for tests and benchmarks
// (compiled into them only): the tunnel machine, its protected state, a
// loopback talvane server and a loopback STUN server, and the controller
// over them. Its pipe server can be started on the machine's simulated
// pipes, where clients of any identity reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/output.h"
#include "cmd/talvane/controller/windows_controller.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/sim_tunnel_machine.h"
#include "cmd/talvane/testing/talvane_server_double.h"
#include "cmd/talvane/testing/test_support.h"
#include "core/rendezvous/stun.h"
#include "net/udp_socket.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windowsstate/store.h"

namespace tvn::program {

// A STUN server on loopback that maps every request to 203.0.113.7 with the
// port the request came from.
class LoopbackStunServer {
 public:
  static IPAddr PublicIP() { return IPAddr::From4({203, 0, 113, 7}); }

  LoopbackStunServer() {
    Result<std::unique_ptr<net::UDPSocket>> socket = net::ListenUDP("127.0.0.1:0");
    if (!socket) return;
    socket_ = std::move(*socket);
    thread_ = std::thread([this] { run(); });
  }
  LoopbackStunServer(const LoopbackStunServer&) = delete;
  LoopbackStunServer& operator=(const LoopbackStunServer&) = delete;
  ~LoopbackStunServer() {
    if (!socket_) return;
    socket_->Close();
    thread_.join();
  }
  bool Ok() const { return socket_ != nullptr; }
  std::string URI() const { return "stun:" + socket_->LocalAddr().String(); }
  int Requests() const { return requests_.load(); }

 private:
  void run() {
    std::uint8_t buffer[2048];
    for (;;) {
      const Result<net::Datagram> got = socket_->ReceiveFrom(buffer);
      if (!got) return;
      const Result<rendezvous::Message> request =
          rendezvous::DecodeMessage(std::span(buffer, got->size));
      if (!request || request->type != rendezvous::kBindingRequest) continue;
      ++requests_;
      const net::UDPAddr mapped{.ip = PublicIP(), .port = got->source.port};
      socket_
          ->SendTo(rendezvous::EncodeBindingSuccessResponse(request->transaction_id, mapped, false),
                   got->source)
          .IgnoreError();  // the test may be over and the socket closed
    }
  }

  std::unique_ptr<net::UDPSocket> socket_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

class SimControllerMachine {
 public:
  SimControllerMachine() {
    Result<std::unique_ptr<TalvaneServerDouble>> started = TalvaneServerDouble::Start();
    if (!started) {
      status = started.error();
      return;
    }
    server = std::move(*started);
    server->SetSTUNServers({stun.URI()});
    Result<std::string> root = windowsstate::DefaultRoot(machine.files);
    if (!root) {
      status = root.error();
      return;
    }
    Result<std::shared_ptr<windowsstate::Store>> opened =
        windowsstate::New(machine.files, machine.protection, *root);
    if (!opened) {
      status = opened.error();
      return;
    }
    store = *opened;
    controller = NewController();
  }
  SimControllerMachine(const SimControllerMachine&) = delete;
  SimControllerMachine& operator=(const SimControllerMachine&) = delete;
  ~SimControllerMachine() { StopServing(); }

  // A controller over this machine, as the service makes one at start; the
  // one in `controller` was made so.
  std::shared_ptr<windowsController> NewController(
      std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(1),
      windowsControllerLimits limits = {}) {
    return newWindowsControllerWithDeps(windowsControllerDeps{
        .store = store,
        .files = machine.files,
        .configs = machine.configs,
        .scm = machine.scm,
        .driver = machine.driver,
        .logger = logger,
        .defaultOrigin = server->Origin(),
        .newHTTPClient = server->ClientFactory(),
        .pollInterval = pollInterval,
        .probe = [this](const Context&, std::string_view uri) -> Result<void> {
          const std::lock_guard lock(probeMu);
          if (reachable.contains(std::string(uri))) return {};
          return Error::New("relay probe refused by the test");
        },
        .limits = limits});
  }

  // Serves the controller's pipe on `pipes` until StopServing, with
  // `deadline` on every connection.
  Result<void> Serve(windows::SimNamedPipes& pipes,
                     std::chrono::nanoseconds deadline = kWindowsPipeDeadline) {
    Result<std::unique_ptr<windows::NamedPipeListener>> opened = listen(pipes);
    if (!opened) return opened.error();
    listener = std::move(*opened);
    serving = WithCancel(Context::Background());
    const windowsPipeServer pipeServer{
        .controller = controller, .identity = identity, .deadline = deadline};
    serveThread = std::thread([this, pipeServer] {
      serve(serving->context, *listener, pipeServer).IgnoreError();  // ends with the close
    });
    return {};
  }
  void StopServing() {
    if (!serveThread.joinable()) return;
    serving->cancel();
    serveThread.join();
  }

  // The relay probe answers for these STUN URIs only.
  void SetReachable(std::set<std::string> uris) {
    const std::lock_guard lock(probeMu);
    reachable = std::move(uris);
  }

  std::string Log() const { return logOutput.Text(); }

  Result<void> status;
  LoopbackStunServer stun;
  std::unique_ptr<TalvaneServerDouble> server;
  SimTunnelMachine machine;
  StringOutput logOutput;
  Logger logger{logOutput, LogTime::kUtc};
  std::shared_ptr<windowsstate::Store> store;
  std::shared_ptr<windows::SimProcessIdentity> identity =
      std::make_shared<windows::SimProcessIdentity>();
  std::shared_ptr<windowsController> controller;

 private:
  std::mutex probeMu;
  std::set<std::string> reachable;
  std::unique_ptr<windows::NamedPipeListener> listener;
  std::optional<CancelContext> serving;
  std::thread serveThread;
};

}  // namespace tvn::program
