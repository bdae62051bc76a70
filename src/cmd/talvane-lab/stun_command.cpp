#include "cmd/talvane-lab/stun_command.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/output.h"
#include "base/stop_signals.h"
#include "cmd/talvane-lab/machine_command.h"
#include "core/rendezvous/binding_server.h"

namespace tvn::lab {

Result<void> RunSTUNCommand(std::span<const std::string> args) {
  FlagSet flags("stun", StandardError());
  std::string listen;
  flags.String("listen", &listen, "", "UDP `host:port` to answer Binding requests on");
  if (Result<void> parsed = flags.Parse(args); !parsed)
    return parsed.error().Is(kErrHelp) ? parsed.error() : kErrLabFlagsReported;
  if (!flags.Args().empty()) return Error::New("stun does not accept positional arguments");
  if (listen.empty()) return Error::New("stun needs -listen");

  // Stop signals are taken by this thread alone; the serving thread
  // inherits the mask.
  const StopSignals stop;

  // Discovery alone: a relay probe against this server fails, as against
  // any member's controller.
  Result<std::unique_ptr<rendezvous::BindingServer>> server =
      rendezvous::NewBindingServerWithOptions(listen, /*relayCapable=*/false);
  if (!server) return server.error();
  CancelContext serving = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  Result<void> served;
  std::thread thread([&] {
    served = (*server)->Serve(serving.context);
    ended = true;
  });
  StandardOutput().Write("talvane-lab stun: serving " + (*server)->LocalAddr().String() + "\n");

  // Until a stop signal, or until serving fails on its own.
  while (!ended && !stop.Wait(std::chrono::milliseconds(100))) {
  }
  serving.cancel();
  thread.join();
  return served;
}

}  // namespace tvn::lab
