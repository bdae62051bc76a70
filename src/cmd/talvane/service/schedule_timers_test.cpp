#include "cmd/talvane/service/schedule_timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each tick came and answers as told.
class TickLog {
 public:
  explicit TickLog(bool take) : take_(take) {}
  bool Tick() {
    {
      const std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
    }
    changed_.notify_all();
    return take_;
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return times_.size() >= count; });
  }
  std::vector<Clock::time_point> Times() {
    const std::lock_guard lock(mu_);
    return times_;
  }

 private:
  const bool take_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

TEST(SystemScheduleTimersTest, TicksEveryPeriodUntilTheTickerGoes) {
  for (const bool take : {true, false}) {
    systemScheduleTimers timers;
    TickLog log(take);
    const Clock::time_point start = Clock::now();
    Result<std::unique_ptr<scheduleTicker>> ticker = timers.Start(30ms, [&] { return log.Tick(); });
    ASSERT_TRUE(ticker.has_value());
    // Dropped ticks (false) do not stop the timer.
    ASSERT_TRUE(log.WaitFor(4)) << take;
    ticker->reset();
    const std::vector<Clock::time_point> times = log.Times();
    // Never early: the n-th tick comes n periods after the start at the
    // soonest.
    for (std::size_t i = 0; i < times.size(); ++i)
      EXPECT_GE(times[i] - start, 30ms * static_cast<int>(i + 1)) << i;
    // Nothing after the ticker went.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.Times().size(), times.size());
  }
}

TEST(SystemScheduleTimersTest, TimersTickIndependently) {
  systemScheduleTimers timers;
  TickLog fast(true);
  TickLog slow(true);
  Result<std::unique_ptr<scheduleTicker>> a = timers.Start(10ms, [&] { return fast.Tick(); });
  Result<std::unique_ptr<scheduleTicker>> b = timers.Start(1h, [&] { return slow.Tick(); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(fast.WaitFor(5));
  EXPECT_TRUE(slow.Times().empty());
  // Stopping a timer long before its first tick returns at once.
  const Clock::time_point stopping = Clock::now();
  b->reset();
  EXPECT_LT(Clock::now() - stopping, 5s);
}

}  // namespace
}  // namespace tvn::program
