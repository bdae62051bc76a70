// The controller's pipe server on a simulated machine, serving a fake
// controller on a thread of its own: what the tests that talk to the
// controller over the pipe stand on.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/testing/fake_controller.h"
#include "cmd/talvane/testing/test_support.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"

namespace tvn::program {

struct fakeControllerPipe {
  fakeControllerPipe() {
    server.controller = controller;
    server.identity = identity;
  }
  fakeControllerPipe(const fakeControllerPipe&) = delete;
  fakeControllerPipe& operator=(const fakeControllerPipe&) = delete;
  ~fakeControllerPipe() { Stop(); }

  // Opens the pipe as the service does and serves it until Stop; once only.
  Result<void> Start() { return StartWith(listen(pipes)); }

  // Serves the pipe's name with a descriptor of the caller's choosing, as a
  // process that cannot make SYSTEM the pipe's owner would.
  Result<void> StartAs(std::string_view sddl) {
    return StartWith(pipes.Listen(kWindowsPipeName, sddl, windows::NamedPipeOptions{}));
  }

  // Serves what `opened` listens on until Stop; once only.
  Result<void> StartWith(Result<std::unique_ptr<windows::NamedPipeListener>> opened) {
    if (listener) return {};
    if (!opened) return opened.error();
    listener = std::move(*opened);
    serving = std::thread([this] { served = serve(service.context, *listener, server); });
    return {};
  }

  // Ends the service. Connection tasks may still be ending: see
  // ConnectionsEnded.
  void Stop() {
    if (!serving.joinable()) return;
    service.cancel();
    serving.join();
  }

  // Whether every connection task has ended within `limit`. Each holds its
  // own reference to the controller, beside this fixture's two (its own and
  // the server's).
  bool ConnectionsEnded(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (controller.use_count() > 2) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  windows::SimNamedPipes pipes;
  std::shared_ptr<windows::SimProcessIdentity> identity =
      std::make_shared<windows::SimProcessIdentity>();
  std::shared_ptr<fakeController> controller = std::make_shared<fakeController>();
  windowsPipeServer server;
  CancelContext service = WithCancel(Context::Background());
  std::unique_ptr<windows::NamedPipeListener> listener;
  std::thread serving;
  Result<void> served;
};

}  // namespace tvn::program
