// talvane-server: a development coordination server for Talvane meshes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/output.h"
#include "base/stop_signals.h"
#include "cmd/talvane-server/listener.h"
#include "cmd/talvane-server/registry.h"
#include "cmd/talvane-server/server_options.h"
#include "cmd/talvane-server/service.h"

namespace tvn::server {
namespace {

// How often expired machines and empty meshes are swept, at most.
constexpr std::chrono::seconds kMaxSweepInterval{60};

// Parses the flags, builds the registry and service, starts every listener and then sweeps the
// registry until a stop signal comes. Help output exits 0. Flag errors that the parser has already
// printed are not logged a second time.
int run(const std::vector<std::string>& args) {
  Logger& log = ProcessLogger();
  Result<ServerOptions> options = ParseServerFlags(args, StandardError());
  if (!options) {
    if (options.error().Is(kErrHelp)) return 0;
    if (!options.error().Is(kErrFlagsReported)) log.Log(options.error().Text());
    return 1;
  }

  // The signals that end the server are taken by this thread alone, below;
  // the serving threads inherit the mask.
  const StopSignals stop;

  // The service's handlers and the sweep loop below both work on this one registry.
  Registry registry(RegistryOptions{.peerExpiry = options->peerExpiry,
                                    .maxMeshes = options->maxMeshes,
                                    .now = nullptr,
                                    .allowIPv4Collision = options->allowIPv4Collision});
  const Service service(registry, options->stunServers, log);
  const auto install = [&service](httplib::Server& server) { service.Install(server); };
  const TLSFiles tls{.certFile = options->tlsCertFile, .keyFile = options->tlsKeyFile};

  std::vector<std::unique_ptr<Listener>> listeners;
  // The first listener that fails ends run with 1. Any listeners already started are destroyed
  // along with the vector. Plain listeners get a null TLS pointer, and every TLS listener shares
  // the same certificate and key pair.
  const auto start = [&](const ListenAddress& address, const TLSFiles* files) -> bool {
    Result<std::unique_ptr<Listener>> started = Listener::Start(address, files, install);
    if (!started) {
      log.Log(started.error().Text());
      return false;
    }
    StandardOutput().Write("talvane-server: serving " + (*started)->URL() + "\n");
    listeners.push_back(std::move(*started));
    return true;
  };
  for (const ListenAddress& address : options->listen)
    if (!start(address, nullptr)) return 1;
  for (const ListenAddress& address : options->listenTLS)
    if (!start(address, &tls)) return 1;

  // The result is half the expiry, clamped to between 1 s and kMaxSweepInterval. For example, an
  // expiry of 40 s gives 20 s, 10 minutes gives 300 s and then 60 s, and 1 s halves to 0 s and is
  // raised to 1 s.
  const auto sweepEvery = std::max<std::chrono::seconds>(
      std::chrono::seconds(1), std::min(kMaxSweepInterval, options->peerExpiry / 2));
  // Each wait that ends without a stop signal is followed by one sweep.
  while (!stop.Wait(sweepEvery)) {
    registry.Sweep();
  }
  log.Log("talvane-server: stopping");
  // The listeners are destroyed here, while the registry and service that their handlers use still
  // exist.
  listeners.clear();
  return 0;
}

}  // namespace
}  // namespace tvn::server

int main(int argc, char** argv) {
  // Skips argv[0] when it is present; with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tvn::server::run(args);
}
