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

// `talvane-lab scenario [flags] <number>`.
Result<void> RunScenarioCommand(const Context& ctx, std::span<const std::string> args);

}  // namespace tvn::lab
