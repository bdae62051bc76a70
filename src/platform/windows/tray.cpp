/*
 * A counted click queue under one mutex: Push and End change state under the lock and notify after
 * releasing it, while Wait and WaitFor sleep on the condition variable until there is a click or
 * an end.
 */
#include "platform/windows/tray.h"

namespace tvn::windows {

void TrayClicks::Push() {
  {
    const std::lock_guard lock(mu_);
    if (ended_) return;
    ++pending_;
  }
  changed_.notify_one();
}

void TrayClicks::End() {
  {
    const std::lock_guard lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool TrayClicks::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return ended_ || pending_ > 0; });
  // Ending takes precedence over pending clicks, which are dropped.
  if (ended_) return false;
  --pending_;
  return true;
}

TrayWait TrayClicks::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [this] { return ended_ || pending_ > 0; }))
    return TrayWait::kTimeout;
  if (ended_) return TrayWait::kEnded;
  --pending_;
  return TrayWait::kClick;
}

}  // namespace tvn::windows
