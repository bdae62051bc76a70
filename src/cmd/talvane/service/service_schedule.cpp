#include "cmd/talvane/service/service_schedule.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tvn::program {
namespace {

enum class scheduleWork { kNetworkCheck, kElection, kSync };
constexpr std::size_t kScheduleWorkKinds = 3;

// The ticks waiting for the task: at most one of each kind, and whether the
// schedule's context has ended.
class pendingTicks {
 public:
  // False when a tick of this kind is already waiting: this one is dropped.
  bool Add(scheduleWork work) {
    {
      const std::lock_guard lock(mu_);
      bool& waiting = waiting_[static_cast<std::size_t>(work)];
      if (waiting) return false;
      waiting = true;
    }
    changed_.notify_all();
    return true;
  }

  void End() {
    {
      const std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  // The next waiting tick, or nothing once the context has ended (an end
  // wins over waiting ticks: there is no point starting work then).
  std::optional<scheduleWork> Next() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ended_) return std::nullopt;
      // Round robin from the kind after the last one taken, so that one
      // kind whose work outlasts its period cannot starve the others.
      for (std::size_t n = 0; n < kScheduleWorkKinds; ++n) {
        const std::size_t i = (after_ + 1 + n) % kScheduleWorkKinds;
        if (waiting_[i]) {
          waiting_[i] = false;
          after_ = i;
          return static_cast<scheduleWork>(i);
        }
      }
      changed_.wait(lock);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<bool, kScheduleWorkKinds> waiting_{};  // guarded by mu_
  bool ended_ = false;                              // guarded by mu_
  std::size_t after_ = kScheduleWorkKinds - 1;      // guarded by mu_
};

void checkNetworkPath(const Context& ctx, controllerOperations& controller,
                      const std::function<std::string()>& signature, std::string& last,
                      Logger& logger) {
  std::string current = signature();
  if (current == last) return;
  // An empty signature means the interfaces could not be listed: nothing to
  // rebuild for, but the next good listing counts as a change.
  if (!current.empty()) {
    if (Result<void> reloaded = controller.reloadWindowsProfiles(ctx); !reloaded)
      logger.Logf("Windows network-path mesh reload: %v", reloaded.error());
  }
  last = std::move(current);
}

void refreshElections(const Context& ctx, controllerOperations& controller, Logger& logger) {
  const CancelContext limited = WithTimeout(ctx, kWindowsElectionLimit);
  if (Result<void> refreshed = controller.refreshWindowsElections(limited.context); !refreshed)
    logger.Logf("mesh relay leader refresh: %v", refreshed.error());
  limited.cancel();
}

}  // namespace

void runWindowsSchedule(const Context& ctx, controllerOperations& controller,
                        const std::function<std::string()>& signature, scheduleTimers& timers,
                        Logger& logger) {
  if (Result<void> synced = controller.syncAll(ctx); !synced)
    logger.Logf("initial mesh synchronization: %v", synced.error());

  // Declared before what calls into it, so that it outlives them.
  pendingTicks pending;
  const EndCallback wake = ctx.AfterEnd([&pending] { pending.End(); });

  const std::pair<std::chrono::milliseconds, scheduleWork> periods[] = {
      {kWindowsNetworkCheckPeriod, scheduleWork::kNetworkCheck},
      {kWindowsElectionPeriod, scheduleWork::kElection},
      {kWindowsSyncPeriod, scheduleWork::kSync},
  };
  std::vector<std::unique_ptr<scheduleTicker>> tickers;
  for (const auto& [period, work] : periods) {
    Result<std::unique_ptr<scheduleTicker>> ticker =
        timers.Start(period, [&pending, work] { return pending.Add(work); });
    if (!ticker) {
      logger.Logf("Windows controller schedule stopped: %v", ticker.error());
      return;
    }
    tickers.push_back(std::move(*ticker));
  }

  std::string last = signature();
  while (const std::optional<scheduleWork> work = pending.Next()) {
    switch (*work) {
      case scheduleWork::kNetworkCheck:
        checkNetworkPath(ctx, controller, signature, last, logger);
        break;
      case scheduleWork::kElection:
        refreshElections(ctx, controller, logger);
        break;
      case scheduleWork::kSync:
        if (Result<void> synced = controller.syncAll(ctx); !synced)
          logger.Logf("periodic mesh synchronization: %v", synced.error());
        break;
    }
  }
}

}  // namespace tvn::program
