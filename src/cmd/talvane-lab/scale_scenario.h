// Scenario 6: many machines on one mesh, control plane only. The machines
// run in this process on the in-memory driver against a development server
// on loopback; the scenario reports how long the mesh takes to converge and
// the CPU one sync costs the client and the server.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "cmd/talvane-lab/scenarios.h"

namespace tvn::lab {

Result<void> RunScaleScenario(const Context& ctx, const ScenarioOptions& options, Output& out);

}  // namespace tvn::lab
