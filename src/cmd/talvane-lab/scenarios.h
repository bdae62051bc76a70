// The lab's scenarios: machines join meshes at the development server over
// the simulated internet and must end up reaching each other through their
// tunnels. Each scenario prints a verdict table (machine, addresses, peers,
// relay, last sync outcome, ping results) and fails when a check fails.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"

namespace tvn::lab {

struct ScenarioOptions {
  int machines = 4;
  // "real": wireguard-go in each machine's namespace; "sim": the in-memory
  // driver, so that only the control plane is checked.
  std::string dataPlane = "real";
  // Why the run uses the in-memory driver when the real one was wanted
  // where possible but cannot run here; empty otherwise.
  std::string dataPlaneNote;
  std::string labExecutable;
  std::string serverExecutable;
  // Where the lab keeps its files while it runs.
  std::string dir;
  // The Windows build tree whose talvane.exe Wine machines run.
  std::string windowsBuildDir;
};

// Scenario 1: the machines join one mesh with their endpoints, converge, and
// every pair pings over mesh IPv4 and IPv6.
Result<void> RunJoinScenario(const Context& ctx, const ScenarioOptions& options, Output& out);

// Scenario 2: every machine but the first is behind a NAT of its own and
// joins without an endpoint: STUN discovery through the lab's STUN server
// finds its NAT's public address. The first machine, on the internet with
// its endpoint, answers relay probes: every member elects it, the NATed
// machines' tunnels hold it alone carrying every member's addresses, and
// it forwards between them; every pair pings over mesh IPv4 and IPv6.
Result<void> RunNATScenario(const Context& ctx, const ScenarioOptions& options, Output& out);

// Scenario 3: every machine sets a Network Key; traffic still flows (the
// preshared key is in both tunnels), except for one machine whose key
// differs: it reaches nobody and nobody reaches it.
Result<void> RunNetworkKeyScenario(const Context& ctx, const ScenarioOptions& options, Output& out);

// Scenario 4: a machine leaves (its process ends, its peer expires at the
// server), the others drop it at their next sync; it rejoins with the same
// token and gets its old identity back.
Result<void> RunLeaveScenario(const Context& ctx, const ScenarioOptions& options, Output& out);

// Scenario 5: the server restarts empty; the machines register again and
// converge.
Result<void> RunServerRestartScenario(const Context& ctx, const ScenarioOptions& options,
                                      Output& out);

// Scenario 7: the last machine registers an endpoint whose host name does
// not resolve: the others configure its peer without an endpoint, every
// other pair pings over IPv4 and IPv6, and the first machine, started
// again, converges.
Result<void> RunUnresolvableEndpointScenario(const Context& ctx, const ScenarioOptions& options,
                                             Output& out);

// Scenario 8: the last machine's process is killed (SIGKILL) at random
// moments of a sync, a join or a Network Key change, and started again,
// 24 times: after each it converges, its state loads and nothing reported
// saved is lost. Prints kills, states checked, lost and the time to
// converge after each.
Result<void> RunControllerKillScenario(const Context& ctx, const ScenarioOptions& options,
                                       Output& out);

// Scenario 9: behind their controllers' backs, m1's tunnel service is
// stopped, m2's tunnel configuration deleted and m3's tunnel service
// deleted: each is repaired at its next sync and pings resume. Prints the
// time to repair each.
Result<void> RunTunnelRepairScenario(const Context& ctx, const ScenarioOptions& options,
                                     Output& out);

// Scenario 10: the last two machines get private keys whose derived IPv4
// addresses collide; the server admits both (-allow-ipv4-collision): every
// other pair syncs and pings over both families, and the two reach each
// other (and everyone reaches them) over IPv6.
Result<void> RunIPv4CollisionScenario(const Context& ctx, const ScenarioOptions& options,
                                      Output& out);

// Scenario 11: two Wine machines running the built talvane.exe and two
// native machines join one mesh; every pair pings over mesh IPv4 and IPv6
// (with the sim data plane, a Wine machine's adapters are the test
// stand-ins' records and no pings are checked); a Network Key set on all
// four reaches every tunnel and traffic still flows; the last Wine machine runs `uninstall
// -remove-config` and the others drop it at their next syncs once its peer
// expires. Prints the verdict table, marking the Windows executables, and
// the time taken.
Result<void> RunWindowsScenario(const Context& ctx, const ScenarioOptions& options, Output& out);
// Scenario 12: the last machine leaves the mesh with the administrator's
// leave (its controller drops the tunnel and the enrollment); the others
// drop it at their syncs once the server lets its peer expire, and what
// each remaining controller answers to "health" agrees with the verdict
// table. Prints `talvane status` as the first machine shows it.
Result<void> RunLeaveCommandScenario(const Context& ctx, const ScenarioOptions& options,
                                     Output& out);

// `talvane-lab scenario [flags] <number>`.
Result<void> RunScenarioCommand(const Context& ctx, std::span<const std::string> args);

}  // namespace tvn::lab
