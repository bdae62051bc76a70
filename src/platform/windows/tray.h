// The notification-area icon and its menu: what the tray companion needs of
// a tray library. The menu is built when the tray is ready and may be built
// again from scratch while it runs (ClearMenu, then new items); each item
// hands its clicks, in order, to whoever waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// What waiting on clicks with a time limit ended with.
enum class TrayWait { kClick, kTimeout, kEnded };

// The clicks of one item, in the order they happened. A task waits on it;
// it ends when the tray ends, and clicks still queued then are dropped.
class TrayClicks {
 public:
  TrayClicks() = default;
  TrayClicks(const TrayClicks&) = delete;
  TrayClicks& operator=(const TrayClicks&) = delete;

  // Queues one click; nothing once ended.
  void Push();
  // Ends the channel and wakes every waiter.
  void End();
  // Blocks for the next click: true for a click, false once the channel
  // has ended.
  bool Wait();
  // As Wait, but gives up after `limit`.
  TrayWait WaitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t pending_ = 0;
  bool ended_ = false;
};

// One entry of the menu (or of an entry's sub-menu). The tray owns it; the
// reference stays valid until the tray is destroyed. Safe to use from any
// thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Appends an entry to this item's sub-menu (the item then opens it).
  virtual TrayItem& AddSubItem(std::string_view title, std::string_view tooltip) = 0;
  // Greys the item out: it shows, but never delivers a click.
  virtual void Disable() = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;
  // This item's clicks.
  virtual TrayClicks& Clicks() = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the tray and blocks until it quits. `onReady` runs once the icon
  // can take its image and menu; `onExit` once the tray has gone, before
  // this returns. Every item's clicks end on the way out. A tray runs once.
  virtual Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // The icon's image from the bytes of an ICO file.
  virtual Result<void> SetIcon(std::span<const std::uint8_t> ico) = 0;
  // The text shown when the pointer rests on the icon.
  virtual void SetTooltip(std::string_view tooltip) = 0;
  // Appends an entry or a separator line to the menu.
  virtual TrayItem& AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
  // Removes every entry from the menu; their clicks end. Entries added
  // later make the new menu. Entries added once the tray has ended take no
  // clicks: theirs have ended too.
  virtual void ClearMenu() = 0;
  // One "click" each time the user opens the menu; ends with the tray.
  virtual TrayClicks& MenuOpens() = 0;
  // Ends the tray; from any thread, any number of times, also before Run
  // has shown it. Only the first call acts.
  virtual void Quit() = 0;
};

}  // namespace tvn::windows
