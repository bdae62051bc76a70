// talvane-lab: simulated Windows machines running the Talvane client on this
// host, joined into meshes over a real or simulated data plane.
#include <span>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "cmd/talvane-lab/machine_command.h"

namespace {

constexpr const char* kUsage = "usage: talvane-lab machine [flags]\n";

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    tvn::ProcessLogger().Log(kUsage);
    return 2;
  }
  const std::span<const std::string> rest(args.begin() + 1, args.end());
  tvn::Result<void> done = tvn::Error::New("unknown command " + args[0]);
  if (args[0] == "machine") done = tvn::lab::RunMachineCommand(rest);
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
