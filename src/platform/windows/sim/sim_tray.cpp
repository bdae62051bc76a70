/*
 * Keeps a tray in memory. Menu entries form a tree of items that all share the tray's one mutex,
 * and every change wakes the single condition variable that Run's loop and the tests' waits sleep
 * on. Run can start only once: it calls onReady, starts the icon keeper, then loops over taskbar
 * announcements and retry timeouts until Quit. At the end it hides the icon, marks the tray ended
 * and ends every entry's click stream and the menu-open stream. Tests read copies of the menu and
 * click entries by index path or by title.
 */
#include "platform/windows/sim/sim_tray.h"

#include <utility>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

// Entries share the tray's lock: a test reads the whole menu at one moment.
class SimTray::item final : public TrayItem {
 public:
  item(std::mutex& mu, bool separator, std::string_view title, std::string_view tooltip)
      : mu_(mu), separator(separator), title(title), tooltip(tooltip) {}

  TrayItem& AddSubItem(std::string_view subTitle, std::string_view subTooltip) override {
    const std::lock_guard lock(mu_);
    subItems.push_back(std::make_unique<item>(mu_, false, subTitle, subTooltip));
    // Under a cleared entry, or once the tray has ended, it takes no clicks.
    if (ended) subItems.back()->endClicks();
    return *subItems.back();
  }
  void Disable() override {
    const std::lock_guard lock(mu_);
    disabled = true;
  }
  void SetTooltip(std::string_view text) override {
    const std::lock_guard lock(mu_);
    tooltip = text;
  }
  TrayClicks& Clicks() override { return clicks; }

  // Runs with the tray's lock already held by every caller, so it takes none itself. It recurses
  // so that a whole sub-tree stops taking clicks.
  void endClicks() {
    ended = true;
    clicks.End();
    for (const std::unique_ptr<item>& sub : subItems)
      sub->endClicks();
  }

  std::mutex& mu_;
  const bool separator;
  const std::string title;
  std::string tooltip;
  bool disabled = false;
  bool ended = false;
  std::vector<std::unique_ptr<item>> subItems;
  TrayClicks clicks;
};

// Run drives the keeper while holding mu_, so addIcon and the iconShown_ lambda read and change
// state without locking again.
SimTray::SimTray(std::chrono::milliseconds retryInterval)
    : retryInterval_(retryInterval),
      keeper_([this] { return addIcon(); }, [this] { return iconShown_; }) {}
SimTray::~SimTray() = default;

bool SimTray::WaitReady(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked again on each wakeup, so notifications about other changes don't end
  // the wait early.
  return changed_.wait_for(lock, limit, [this] { return ready_ || ended_; });
}

bool SimTray::WaitQuit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return quit_; });
}

bool SimTray::Running() const {
  const std::lock_guard lock(mu_);
  return started_ && !ended_;
}

// Copies recursively into plain values; callers hold the lock while the tree is read.
SimTrayEntry SimTray::entryOf(const item& it) {
  SimTrayEntry entry{.separator = it.separator,
                     .title = it.title,
                     .tooltip = it.tooltip,
                     .disabled = it.disabled,
                     .subItems = {}};
  for (const std::unique_ptr<item>& sub : it.subItems)
    entry.subItems.push_back(entryOf(*sub));
  return entry;
}

std::vector<SimTrayEntry> SimTray::Menu() const {
  const std::lock_guard lock(mu_);
  std::vector<SimTrayEntry> menu;
  for (const std::unique_ptr<item>& it : items_)
    menu.push_back(entryOf(*it));
  return menu;
}

std::vector<std::uint8_t> SimTray::Icon() const {
  const std::lock_guard lock(mu_);
  return icon_;
}

bool SimTray::IconShown() const {
  const std::lock_guard lock(mu_);
  return iconShown_;
}

bool SimTray::WaitIconShown(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return iconShown_; });
}

std::size_t SimTray::AddAttempts() const {
  const std::lock_guard lock(mu_);
  return addAttempts_;
}

void SimTray::FailAdds(std::size_t count) {
  const std::lock_guard lock(mu_);
  failAdds_ = count;
}

void SimTray::AnnounceTaskbar() {
  {
    const std::lock_guard lock(mu_);
    taskbarCreated_ = true;
  }
  changed_.notify_all();
}

void SimTray::RestartExplorer() {
  {
    const std::lock_guard lock(mu_);
    // Drops the icon without telling the keeper; Run's loop sees taskbarCreated_ and hands the
    // announcement over, and addIcon accepts again now that iconShown_ is false.
    iconShown_ = false;
    taskbarCreated_ = true;
  }
  changed_.notify_all();
}

// Called with the lock, by the keeper.
bool SimTray::addIcon() {
  // Refused attempts count too. With FailAdds(2), two attempts fail and a third shows the icon, so
  // AddAttempts reads 3.
  ++addAttempts_;
  // Windows refuses to add an icon the notification area already holds.
  if (iconShown_) return false;
  if (failAdds_ > 0) {
    --failAdds_;
    return false;
  }
  iconShown_ = true;
  changed_.notify_all();
  return true;
}

std::string SimTray::Tooltip() const {
  const std::lock_guard lock(mu_);
  return tooltip_;
}

SimTray::item* SimTray::find(std::vector<std::size_t> path) const {
  // Each index moves one level down. An empty path or an index past the end gives nullptr, and
  // {1,0} means the second top entry's first sub-item.
  const std::vector<std::unique_ptr<item>>* level = &items_;
  item* found = nullptr;
  for (const std::size_t index : path) {
    if (level == nullptr || index >= level->size()) return nullptr;
    found = (*level)[index].get();
    level = &found->subItems;
  }
  return found;
}

SimTray::item* SimTray::find(std::string_view title,
                             const std::vector<std::unique_ptr<item>>& items) const {
  for (const std::unique_ptr<item>& it : items) {
    // Depth first, with an entry tested before its sub-items. Separators are skipped, since their
    // empty title could otherwise match.
    if (!it->separator && it->title == title) return it.get();
    if (item* sub = find(title, it->subItems)) return sub;
  }
  return nullptr;
}

bool SimTray::click(item* target) {
  // An entry with sub-items opens a menu rather than taking a click.
  if (target == nullptr || target->separator || target->disabled || !target->subItems.empty())
    return false;
  if (!started_ || ended_) return false;
  target->clicks.Push();
  return true;
}

bool SimTray::Click(std::vector<std::size_t> path) {
  const std::lock_guard lock(mu_);
  return click(find(std::move(path)));
}

bool SimTray::Click(std::string_view title) {
  const std::lock_guard lock(mu_);
  return click(find(title, items_));
}

Result<void> SimTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    const std::lock_guard lock(mu_);
    // started_ is never reset, so a second Run fails even after the first has ended.
    if (started_) return Errorf("running the tray: %w", WindowsError(kErrorInvalidParameter));
    started_ = true;
  }
  // onReady runs without the lock, so it can call AddItem, SetIcon and the rest, which lock mu_.
  // WaitReady only returns true after it has returned.
  if (onReady) onReady();
  {
    std::unique_lock lock(mu_);
    ready_ = true;
    keeper_.Start();
    changed_.notify_all();
    // The tray's message loop: the taskbar's announcements and the retry
    // timer, until Quit.
    while (!quit_) {
      const auto woken = [this] { return quit_ || taskbarCreated_; };
      if (keeper_.RetryPending()) {
        // A false return means the interval passed with neither a quit nor an announcement, so the
        // pending retry is now due.
        if (!changed_.wait_for(lock, retryInterval_, woken)) keeper_.RetryDue();
      } else {
        changed_.wait(lock, woken);
      }
      if (taskbarCreated_ && !quit_) {
        // The flag is cleared before the keeper is told, so one announcement is handled once.
        taskbarCreated_ = false;
        keeper_.TaskbarCreated();
      }
    }
    // Runs after the loop, under the lock. Waiters see ended_ and the stopped icon together, and
    // onExit below runs only after the lock is released.
    keeper_.Stop();
    iconShown_ = false;
    ended_ = true;
    for (const std::unique_ptr<item>& it : items_)
      it->endClicks();
    menuOpens_.End();
    changed_.notify_all();
  }
  if (onExit) onExit();
  return {};
}

Result<void> SimTray::SetIcon(std::span<const std::uint8_t> ico) {
  // The header of an icon directory with at least one image: reserved 0,
  // type 1, a count.
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0 ||
      (ico[4] == 0 && ico[5] == 0))
    return Errorf("loading the tray icon: %w", WindowsError(kErrorInvalidParameter));
  const std::lock_guard lock(mu_);
  icon_.assign(ico.begin(), ico.end());
  return {};
}

void SimTray::SetTooltip(std::string_view tooltip) {
  const std::lock_guard lock(mu_);
  tooltip_ = tooltip;
}

TrayItem& SimTray::AddItem(std::string_view title, std::string_view tooltip) {
  const std::lock_guard lock(mu_);
  items_.push_back(std::make_unique<item>(mu_, false, title, tooltip));
  // An entry added after the tray has ended takes no clicks from the start.
  if (ended_) items_.back()->endClicks();
  return *items_.back();
}

void SimTray::ClearMenu() {
  const std::lock_guard lock(mu_);
  // Cleared entries move to cleared_ instead of being destroyed, so references that AddItem
  // returned stay valid; only their clicks end.
  for (std::unique_ptr<item>& it : items_) {
    it->endClicks();
    cleared_.push_back(std::move(it));
  }
  items_.clear();
}

TrayClicks& SimTray::MenuOpens() {
  return menuOpens_;
}

bool SimTray::OpenMenu() {
  const std::lock_guard lock(mu_);
  // Opening the menu counts only while Run is between start and end.
  if (!started_ || ended_) return false;
  menuOpens_.Push();
  return true;
}

void SimTray::AddSeparator() {
  const std::lock_guard lock(mu_);
  items_.push_back(std::make_unique<item>(mu_, true, "", ""));
}

void SimTray::Quit() {
  {
    const std::lock_guard lock(mu_);
    // The flag is set under the lock; the notification below wakes Run's loop and any WaitQuit
    // caller.
    quit_ = true;
  }
  changed_.notify_all();
}

}  // namespace tvn::windows
