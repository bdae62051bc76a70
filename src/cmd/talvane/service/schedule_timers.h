// Periodic timers for the controller's schedule, behind an interface so that
// tests can fire 300-second ticks without waiting for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace tvn::program {

// A running periodic timer. Destroying it stops it; a tick in progress on
// the timer's thread finishes first, so what the tick uses may go afterwards.
class scheduleTicker {
 public:
  virtual ~scheduleTicker() = default;
};

class scheduleTimers {
 public:
  virtual ~scheduleTimers() = default;

  // Calls `tick` every `period`, the first time one period from now, until
  // the ticker is destroyed. `tick` must be short: it hands the tick over
  // and returns whether it was taken (false: the receiver already had one
  // waiting and dropped this one).
  virtual Result<std::unique_ptr<scheduleTicker>> Start(std::chrono::milliseconds period,
                                                        std::function<bool()> tick) = 0;
};

// Timers on the steady clock, each ticking on a thread of its own. Ticks
// missed while the machine slept are not made up for.
class systemScheduleTimers final : public scheduleTimers {
 public:
  // Fails only when the system has no thread left for the timer.
  Result<std::unique_ptr<scheduleTicker>> Start(std::chrono::milliseconds period,
                                                std::function<bool()> tick) override;
};

}  // namespace tvn::program
