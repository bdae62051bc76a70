// Timers for tests of the schedule: time moves only when the test says, and
// every tick that falls due is fired on the test's thread, so a test runs
// through hours of schedule in a moment and knows which ticks were dropped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/talvane/service/schedule_timers.h"
#include "cmd/talvane/testing/test_support.h"

namespace tvn::program {

class manualScheduleTimers final : public scheduleTimers {
 public:
  // One tick fired by Advance.
  struct firedTick {
    std::chrono::milliseconds period;
    // Whether the receiver took it (false: dropped).
    bool taken;
  };

  Result<std::unique_ptr<scheduleTicker>> Start(std::chrono::milliseconds period,
                                                std::function<bool()> tick) override {
    const std::lock_guard lock(state_->mu);
    if (state_->failStarts) return Error::New("no timer for the test");
    state_->timers.push_back(timer{period, state_->now + period, std::move(tick)});
    state_->changed.notify_all();
    return std::make_unique<ticker>(state_, std::prev(state_->timers.end()));
  }

  // Moves time on by `step`, firing every tick due by then in time order.
  std::vector<firedTick> Advance(std::chrono::milliseconds step) {
    const std::lock_guard lock(state_->mu);
    state_->now += step;
    std::vector<firedTick> fired;
    for (;;) {
      const auto due =
          std::ranges::min_element(state_->timers, {}, [](const timer& t) { return t.next; });
      if (due == state_->timers.end() || due->next > state_->now) return fired;
      due->next += due->period;
      // Under the lock: a ticker being stopped waits for its tick to end.
      fired.push_back(firedTick{due->period, due->tick()});
    }
  }

  // The ticks of one period among `fired`: how many were taken and dropped.
  static std::pair<int, int> Count(const std::vector<firedTick>& fired,
                                   std::chrono::milliseconds period) {
    std::pair<int, int> counts{0, 0};
    for (const firedTick& tick : fired) {
      if (tick.period != period) continue;
      ++(tick.taken ? counts.first : counts.second);
    }
    return counts;
  }

  // Waits until exactly `count` timers run; false on timeout.
  bool WaitForTimers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->timers.size() == count; });
  }

  // Every later Start fails.
  void FailStarts() {
    const std::lock_guard lock(state_->mu);
    state_->failStarts = true;
  }

 private:
  struct timer {
    std::chrono::milliseconds period;
    std::chrono::milliseconds next;
    std::function<bool()> tick;
  };
  struct shared {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::chrono::milliseconds now{0};
    std::list<timer> timers;
    bool failStarts = false;
  };

  class ticker final : public scheduleTicker {
   public:
    ticker(std::shared_ptr<shared> state, std::list<timer>::iterator self)
        : state_(std::move(state)), self_(self) {}
    ~ticker() override {
      const std::lock_guard lock(state_->mu);
      state_->timers.erase(self_);
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<shared> state_;
    std::list<timer>::iterator self_;
  };

  // Shared with the tickers, which may outlive this object in a task that
  // ends late.
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

}  // namespace tvn::program
