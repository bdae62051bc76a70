// The controller service's schedule: the periodic work over all meshes. One
// task does it all in turn, so a sync, an election pass and a reload never
// overlap one another (the pipe's operations serialise with them on the
// controller's own lock).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "cmd/talvane/controller/controller_operations.h"
#include "cmd/talvane/service/schedule_timers.h"

namespace tvn::program {

inline constexpr std::chrono::seconds kWindowsSyncPeriod{300};
inline constexpr std::chrono::seconds kWindowsElectionPeriod{15};
// How long one election pass may take, probes and re-syncs included.
inline constexpr std::chrono::seconds kWindowsElectionLimit{180};
inline constexpr std::chrono::seconds kWindowsNetworkCheckPeriod{5};

// Syncs every mesh once, then until `ctx` ends: every 300 s syncs every mesh
// again, every 15 s runs an election pass under a 180-s limit, and every 5 s
// takes the network path's signature and rebuilds every session when it
// changed to a non-empty one. Each timer keeps at most one tick waiting while
// the task is busy; later ones are dropped. Failures are logged and the
// schedule goes on; it returns when `ctx` ends (at once when it is waiting,
// after the work in progress otherwise), or when a timer cannot be started,
// which it logs.
void runWindowsSchedule(const Context& ctx, controllerOperations& controller,
                        const std::function<std::string()>& signature, scheduleTimers& timers,
                        Logger& logger);

}  // namespace tvn::program
