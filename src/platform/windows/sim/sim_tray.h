// A tray in memory: it shows nothing, but tests can read what the menu
// holds (titles, tooltips, greyed entries, separators, sub-menus, the
// icon's bytes and tooltip) and click its entries the way a user would.
// It also models Explorer's notification area as the tray meets it on a
// real machine: adds that fail while there is none yet, and restarts that
// drop every icon and announce the new taskbar to the tray's window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/tray.h"
#include "platform/windows/tray_icon_keeper.h"

namespace tvn::windows {

// One entry of the menu as a user would see it.
struct SimTrayEntry {
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool disabled = false;
  std::vector<SimTrayEntry> subItems;
  bool operator==(const SimTrayEntry&) const = default;
};

class SimTray : public Tray {
 public:
  // `retryInterval` is the wait before a failed add is tried again.
  explicit SimTray(std::chrono::milliseconds retryInterval = kTrayIconRetryInterval);
  ~SimTray() override;

  // --- What tests read.
  // Waits until the ready callback has returned (or the tray has ended);
  // false when `limit` passed first.
  bool WaitReady(std::chrono::milliseconds limit) const;
  // Waits until the tray has quit; false when `limit` passed first.
  bool WaitQuit(std::chrono::milliseconds limit) const;
  bool Running() const;
  std::vector<SimTrayEntry> Menu() const;
  std::vector<std::uint8_t> Icon() const;
  std::string Tooltip() const;
  // Whether the notification area holds the icon now.
  bool IconShown() const;
  // Waits until the notification area holds the icon; false when `limit`
  // passed first.
  bool WaitIconShown(std::chrono::milliseconds limit) const;
  // How many times the tray asked the notification area to add its icon.
  std::size_t AddAttempts() const;

  // --- What tests do.
  // Clicks the entry at `path`: indices into the menu, then into the
  // sub-menus (separators count). A separator, a greyed entry, an entry
  // that opens a sub-menu, a path that leads nowhere or a tray that is not
  // running takes no click: false.
  bool Click(std::vector<std::size_t> path);
  // Clicks the first entry (depth first) titled `title`, as Click does.
  bool Click(std::string_view title);
  // The next `count` adds of the icon fail, as they do while Explorer has
  // no notification area yet (a busy sign-in).
  void FailAdds(std::size_t count);
  // Explorer restarts: its notification area loses every icon, and the new
  // taskbar announces itself to the tray's window, which takes the message
  // on the tray's thread.
  void RestartExplorer();
  // The new-taskbar announcement alone, the icon still shown: what Windows
  // sends on a display change, or any program may send.
  void AnnounceTaskbar();
  // The user opens the menu (a click on the icon); false when the tray is
  // not running.
  bool OpenMenu();

  Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override;
  Result<void> SetIcon(std::span<const std::uint8_t> ico) override;
  void SetTooltip(std::string_view tooltip) override;
  TrayItem& AddItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
  void ClearMenu() override;
  TrayClicks& MenuOpens() override;
  void Quit() override;

 private:
  class item;

  static SimTrayEntry entryOf(const item& it);
  item* find(std::vector<std::size_t> path) const;
  item* find(std::string_view title, const std::vector<std::unique_ptr<item>>& items) const;
  bool click(item* target);
  bool addIcon();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<item>> items_;
  // Entries taken off the menu, kept for whoever still holds them.
  std::vector<std::unique_ptr<item>> cleared_;
  TrayClicks menuOpens_;
  std::vector<std::uint8_t> icon_;
  std::string tooltip_;
  bool started_ = false;
  bool ready_ = false;
  bool quit_ = false;
  bool ended_ = false;

  // The notification area and the keeper of the icon in it.
  const std::chrono::milliseconds retryInterval_;
  TrayIconKeeper keeper_;
  bool iconShown_ = false;
  std::size_t failAdds_ = 0;
  std::size_t addAttempts_ = 0;
  bool taskbarCreated_ = false;
};

}  // namespace tvn::windows
