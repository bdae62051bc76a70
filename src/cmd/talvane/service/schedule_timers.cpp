#include "cmd/talvane/service/schedule_timers.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"

namespace tvn::program {
namespace {

class systemTicker final : public scheduleTicker {
 public:
  systemTicker(std::chrono::milliseconds period, std::function<bool()> tick)
      : period_(period), tick_(std::move(tick)), thread_([this] { Run(); }) {}
  systemTicker(const systemTicker&) = delete;
  systemTicker& operator=(const systemTicker&) = delete;

  ~systemTicker() override {
    {
      const std::lock_guard lock(mu_);
      stopped_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + period_;
    std::unique_lock lock(mu_);
    while (!stop_.wait_until(lock, next, [&] { return stopped_; })) {
      lock.unlock();
      // Whether the tick was taken is the receiver's concern: a dropped
      // tick is simply gone.
      static_cast<void>(tick_());
      lock.lock();
      next += period_;
      // After a sleep of the machine, tick once, not once per period missed.
      const Clock::time_point now = Clock::now();
      while (next <= now)
        next += period_;
    }
  }

  const std::chrono::milliseconds period_;
  const std::function<bool()> tick_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopped_ = false;  // guarded by mu_
  // Last: the thread starts once everything it uses exists.
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<scheduleTicker>> systemScheduleTimers::Start(
    std::chrono::milliseconds period, std::function<bool()> tick) {
  try {
    return std::make_unique<systemTicker>(period, std::move(tick));
  } catch (const std::system_error& e) {
    return Errorf("starting a timer: %s", e.what());
  }
}

}  // namespace tvn::program
