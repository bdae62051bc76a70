// Keeps the tray's icon in the notification area for the life of the tray.
// The notification area is Explorer's: an add fails while it is not there
// yet (early in a sign-in, or while Explorer starts again), and every icon
// is gone when Explorer restarts, after which it announces the new taskbar
// ("TaskbarCreated") to the top-level windows. The keeper tries again on a
// timer until an add succeeds, and adds again at each announcement. An
// announcement does not always mean the icon went (Windows sends it on a
// display change too, and any program may send it): an add refused because
// the icon is still there counts as shown, which a modify tells.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace tvn::windows {

// How long the tray waits before trying a failed add again.
inline constexpr std::chrono::milliseconds kTrayIconRetryInterval{2000};

class TrayIconKeeper {
 public:
  // `add` asks the notification area to add the icon (true when it did);
  // `modify` brings an added icon's image and tooltip up to date (true when
  // the notification area holds the icon).
  TrayIconKeeper(std::function<bool()> add, std::function<bool()> modify)
      : add_(std::move(add)), modify_(std::move(modify)) {}

  // The tray is ready: the first add.
  void Start();
  // The taskbar was created again: the icon went with the old one.
  void TaskbarCreated();
  // The retry timer fired.
  void RetryDue();
  // The icon's image or tooltip changed.
  void Changed();
  // The tray ends: nothing is added any more. True when the icon was shown
  // (and should be deleted).
  bool Stop();

  bool Added() const { return added_; }
  // Whether the retry timer must run: started, not stopped, not added.
  bool RetryPending() const { return started_ && !stopped_ && !added_; }

 private:
  void tryAdd();

  std::function<bool()> add_;
  std::function<bool()> modify_;
  bool started_ = false;
  bool stopped_ = false;
  bool added_ = false;
};

}  // namespace tvn::windows
