// talvane-lab: simulated Windows machines running the Talvane client on this
// host, joined into meshes over a real or simulated data plane.
#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "cmd/talvane-lab/adapter_host.h"
#include "cmd/talvane-lab/machine_command.h"
#include "cmd/talvane-lab/scenarios.h"
#include "cmd/talvane-lab/stun_command.h"

namespace {

constexpr const char* kUsage =
    "usage: talvane-lab scenario [-n machines] [-data-plane auto|real|sim] [-server program] "
    "<number>\n"
    "       talvane-lab machine -root dir -origin url [-ca file] [-data-plane real|sim] "
    "[-relay]\n"
    "         [-private-key file -private-key-mesh token [-endpoint host:port]]\n"
    "       talvane-lab stun -listen host:port\n"
    "       talvane-lab adapter-host address-file...";

// Runs a scenario on a thread of its own while this one waits for SIGINT or
// SIGTERM, which cancel it: the scenario then returns and its network is
// taken down before the process ends.
tvn::Result<void> runScenario(std::span<const std::string> args) {
  const tvn::StopSignals stop;
  tvn::CancelContext run = tvn::WithCancel(tvn::Context::Background());
  std::atomic<bool> finished{false};
  tvn::Result<void> result;
  std::thread worker([&] {
    result = tvn::lab::RunScenarioCommand(run.context, args);
    finished = true;
  });
  while (!finished) {
    if (stop.Wait(std::chrono::milliseconds(100))) run.cancel();
  }
  worker.join();
  return result;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    tvn::ProcessLogger().Log(kUsage);
    return 2;
  }
  const std::span<const std::string> rest(args.begin() + 1, args.end());
  tvn::Result<void> done = tvn::Error::New("unknown command " + args[0] + "\n" + kUsage);
  if (args[0] == "machine") done = tvn::lab::RunMachineCommand(rest);
  if (args[0] == "scenario") done = runScenario(rest);
  if (args[0] == "stun") done = tvn::lab::RunSTUNCommand(rest);
  if (args[0] == "adapter-host") done = tvn::lab::RunAdapterHostCommand(rest);
  if (!done) {
    if (!done.error().Is(tvn::kErrHelp) && !done.error().Is(tvn::lab::kErrLabFlagsReported))
      tvn::ProcessLogger().Log(done.error().Text());
    return done.error().Is(tvn::kErrHelp) ? 0 : 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
