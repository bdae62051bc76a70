// The real tray: its hidden top-level window, the menu it shows, clicks as the
// menu delivers them (WM_COMMAND) and its end from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/ico.h"
#include "base/png.h"
#include "base/rgba_image.h"
#include "platform/windows/tray_icon_keeper.h"
#include "platform/windows/win32/win32_tray.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

// Draws a diagonal of opaque black pixels from (4,4) to (31,31) on a 36 by 36 image, encodes it as
// PNG and wraps that in an ICO container. Both `.value()` calls assume the encode and the wrap
// succeed.
std::vector<std::uint8_t> testIcon() {
  RgbaImage image(36, 36);
  for (std::int64_t i = 4; i < 32; ++i)
    image.Set(i, i, Rgba{0, 0, 0, 255});
  return WrapPngInIco(EncodePng(image).value()).value();
}

// A failed lookup returns 0, which yields an empty string, so a missing or empty item simply
// compares unequal to the expected text.
std::wstring menuString(HMENU menu, UINT position) {
  wchar_t text[256] = {};
  const int length = GetMenuStringW(menu, position, text, 256, MF_BYPOSITION);
  return std::wstring(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool greyed(HMENU menu, UINT position) {
  return (GetMenuState(menu, position, MF_BYPOSITION) & MF_GRAYED) != 0;
}

// A tray running on a thread of its own, built by `build` when ready.
class runningTray {
 public:
  // Starts Run on a thread of its own. The first callback runs `build` on that thread and then
  // fulfils the promise, so the constructor waits up to 30 seconds for the menu to exist. The
  // second callback records that Run reached its exit.
  explicit runningTray(std::function<void(Win32Tray&)> build) {
    // The future is taken before the thread starts, so set_value on the tray thread cannot race
    // get_future.
    std::future<void> isReady = ready.get_future();
    thread_ = std::thread([this, build] {
      result_ = tray.Run(
          [&] {
            build(tray);
            ready.set_value();
          },
          [this] { exited_ = true; });
    });
    // Tests assert ready_ before they touch the tray, because a build that timed out leaves it
    // false.
    ready_ = isReady.wait_for(30s) == std::future_status::ready;
  }
  // A test that stops early still quits the tray and joins its thread here. The joinable check
  // skips the join when join() has already run.
  ~runningTray() {
    tray.Quit();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for Run to return and hands back its result. It may be called only once, since a second
  // std::thread::join throws.
  Result<void> join() {
    thread_.join();
    return result_;
  }

  Win32Tray tray;
  bool ready_ = false;
  // Atomic because the tray thread writes it and the test thread reads it.
  std::atomic<bool> exited_ = false;

 private:
  std::promise<void> ready;
  std::thread thread_;
  // Written on the tray thread and read only after the join, which orders the two.
  Result<void> result_;
};

// Builds four top-level entries: a greyed item, a separator, a submenu parent and a plain item. It
// checks the real Win32 menu against them, then posts WM_COMMAND directly to the window the way
// the menu would.
TEST(Win32TrayTest, BuildsTheMenuAndDeliversClicksInOrder) {
  TrayItem* open = nullptr;
  TrayItem* copy = nullptr;
  TrayItem* greyedItem = nullptr;
  runningTray running([&](Win32Tray& tray) {
    ASSERT_TRUE(tray.SetIcon(testIcon()));
    tray.SetTooltip("Talvane");
    greyedItem = &tray.AddItem("Service unavailable", "");
    greyedItem->Disable();
    tray.AddSeparator();
    // The UTF-8 bytes must reach the menu as the single wide character checked below.
    TrayItem& mesh = tray.AddItem("Mesh 1 \xc2\xb7 vpn.example.org", "");
    // Adding a sub item turns the mesh entry into a submenu parent at position 2.
    copy = &mesh.AddSubItem("This Machine: vpn.example.org", "Copy");
    mesh.AddSubItem("Network Key: Not Set", "").Disable();
    open = &tray.AddItem("Join Another Mesh\xe2\x80\xa6", "Open an Administrator prompt");
  });
  ASSERT_TRUE(running.ready_);
  Win32Tray& tray = running.tray;
  ASSERT_NE(tray.Window(), nullptr);

  HMENU menu = tray.Menu();
  ASSERT_NE(menu, nullptr);
  // The separator counts as a menu item, so the four entries give 4.
  ASSERT_EQ(GetMenuItemCount(menu), 4);
  EXPECT_EQ(menuString(menu, 0), L"Service unavailable");
  EXPECT_TRUE(greyed(menu, 0));
  EXPECT_NE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR, 0u);
  EXPECT_EQ(menuString(menu, 2), L"Mesh 1 \u00b7 vpn.example.org");
  EXPECT_FALSE(greyed(menu, 2));
  EXPECT_EQ(menuString(menu, 3), L"Join Another Mesh\u2026");
  // The ID placed in the menu equals CommandID, which is the number a WM_COMMAND must carry to
  // reach this item.
  EXPECT_EQ(GetMenuItemID(menu, 3), Win32Tray::CommandID(*open));
  HMENU sub = GetSubMenu(menu, 2);
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(GetMenuItemCount(sub), 2);
  EXPECT_EQ(menuString(sub, 0), L"This Machine: vpn.example.org");
  EXPECT_EQ(GetMenuItemID(sub, 0), Win32Tray::CommandID(*copy));
  EXPECT_TRUE(greyed(sub, 1));

  // A greyed entry takes no click, even when the menu's command arrives.
  std::future<bool> greyedClick =
      std::async(std::launch::async, [&] { return greyedItem->Clicks().Wait(); });
  ASSERT_TRUE(PostMessageW(tray.Window(), WM_COMMAND, Win32Tray::CommandID(*greyedItem), 0));
  // Three posts of the same command must give three separate successful Waits, so repeated clicks
  // are queued, not merged.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(PostMessageW(tray.Window(), WM_COMMAND, Win32Tray::CommandID(*open), 0));
  ASSERT_TRUE(PostMessageW(tray.Window(), WM_COMMAND, Win32Tray::CommandID(*copy), 0));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(open->Clicks().Wait());
  EXPECT_TRUE(copy->Clicks().Wait());

  // Greying happens later too.
  open->Disable();
  open->SetTooltip("That action did not complete");
  menu = tray.Menu();
  // A Disable after the menu was built still greys the existing entry at position 3.
  EXPECT_TRUE(greyed(menu, 3));

  // A command for the now-greyed entry is posted right before Quit; the final Wait returning false
  // shows it was dropped.
  ASSERT_TRUE(PostMessageW(tray.Window(), WM_COMMAND, Win32Tray::CommandID(*open), 0));
  tray.Quit();
  EXPECT_TRUE(running.join());
  // exited_ is set on the tray thread before Run returns, so after the join it must already be
  // true.
  EXPECT_TRUE(running.exited_);
  EXPECT_FALSE(greyedClick.get());
  // The click of the greyed entry was dropped; the clicks have ended.
  EXPECT_FALSE(open->Clicks().Wait());
  // After Run ends, the window and the menu handles both read as null.
  EXPECT_EQ(tray.Window(), nullptr);
  EXPECT_EQ(tray.Menu(), nullptr);
}

// Explorer announces a new taskbar to every top-level window; the tray's
// window must be one (hidden), and it adds its icon again at once. An add
// that failed is tried again on the timer.
TEST(Win32TrayTest, HearsTheNewTaskbarAndRetriesAFailedAdd) {
  runningTray running([](Win32Tray& tray) {
    ASSERT_TRUE(tray.SetIcon(testIcon()));
    tray.SetTooltip("Talvane");
  });
  ASSERT_TRUE(running.ready_);
  Win32Tray& tray = running.tray;
  const HWND window = tray.Window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(window));

  // The same string always gives the same message ID across the session, so this matches the ID
  // the tray registered.
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);
  const std::size_t before = tray.AddAttempts();
  EXPECT_GE(before, 1u);
  DWORD_PTR answer = 0;
  // SendMessageTimeoutW with HWND_BROADCAST returns only after each top-level window has handled
  // the message or timed out, with hung windows skipped. The attempt count can therefore be read
  // at once, without sleeping.
  ASSERT_NE(
      SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer),
      0);
  EXPECT_GE(tray.AddAttempts(), before + 1);

  // Polls every 50 ms for up to three retry intervals for the timer to make another attempt.
  if (!tray.IconAdded()) {
    // No notification area here: the timer keeps trying.
    const std::size_t failed = tray.AddAttempts();
    const auto limit = std::chrono::steady_clock::now() + kTrayIconRetryInterval * 3;
    while (tray.AddAttempts() == failed && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(50ms);
    EXPECT_GT(tray.AddAttempts(), failed);
  }
}

// A menu built again: the old entries leave the menu and take no more
// clicks, even when a command of theirs still arrives.
TEST(Win32TrayTest, AClearedMenuIsBuiltAgain) {
  TrayItem* old = nullptr;
  runningTray running([&](Win32Tray& tray) { old = &tray.AddItem("Service unavailable", ""); });
  ASSERT_TRUE(running.ready_);
  Win32Tray& tray = running.tray;
  tray.ClearMenu();
  TrayItem& fresh = tray.AddItem("Service connected", "");
  HMENU menu = tray.Menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 1);
  EXPECT_EQ(menuString(menu, 0), L"Service connected");
  // Wait returns false at once for a cleared entry, so its click stream ended when the menu was
  // cleared.
  EXPECT_FALSE(old->Clicks().Wait());
  // The old command is posted before the fresh one. The fresh click arriving shows the window kept
  // working after a stale command.
  ASSERT_TRUE(PostMessageW(tray.Window(), WM_COMMAND, Win32Tray::CommandID(*old), 0));
  ASSERT_TRUE(PostMessageW(tray.Window(), WM_COMMAND, Win32Tray::CommandID(fresh), 0));
  EXPECT_TRUE(fresh.Clicks().Wait());
  tray.Quit();
  EXPECT_TRUE(running.join());
  // Once Run has ended, MenuOpens reports kEnded instead of waiting out the 10 seconds.
  EXPECT_EQ(tray.MenuOpens().WaitFor(10s), TrayWait::kEnded);
}

// Sixteen threads call Quit at the same time. Run must still return success once, and the exit
// callback must have run.
TEST(Win32TrayTest, QuitsOnceFromManyThreads) {
  runningTray running([](Win32Tray& tray) { tray.AddItem("Quit", ""); });
  ASSERT_TRUE(running.ready_);
  std::vector<std::thread> quitters;
  for (int i = 0; i < 16; ++i)
    quitters.emplace_back([&] { running.tray.Quit(); });
  for (std::thread& t : quitters)
    t.join();
  EXPECT_TRUE(running.join());
  EXPECT_TRUE(running.exited_);
  // A tray runs once.
  EXPECT_FALSE(running.tray.Run({}, {}));
}

// Quit is called before Run has made a window. Run must still call the ready callback and then
// return successfully instead of waiting forever.
TEST(Win32TrayTest, QuitBeforeTheWindowExistsEndsTheRun) {
  Win32Tray tray;
  tray.Quit();
  bool ready = false;
  const Result<void> run = tray.Run([&] { ready = true; }, {});
  // gtest evaluates the streamed message only when the check fails, so error() is read only for a
  // failed run.
  EXPECT_TRUE(run) << run.error().Text();
  EXPECT_TRUE(ready);
}

// SetIcon is called on a tray that never ran. A valid icon is accepted first, so each later
// rejection comes from the bytes alone.
TEST(Win32TrayTest, RefusesIconBytesThatAreNoIcon) {
  Win32Tray tray;
  std::vector<std::uint8_t> icon = testIcon();
  EXPECT_TRUE(tray.SetIcon(icon));
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      {0, 0, 2, 0, 1, 0},                                       // a cursor file
      {0, 0, 1, 0, 0, 0},                                       // no image
      std::vector<std::uint8_t>(icon.begin(), icon.end() - 1),  // image cut short
  };
  for (const std::vector<std::uint8_t>& bytes : bad) {
    const Result<void> set = tray.SetIcon(bytes);
    // The size in the message shows which of the four inputs was accepted.
    ASSERT_FALSE(set) << bytes.size();
    EXPECT_EQ(set.error().Code(), 13u) << set.error().Text();
  }
}

}  // namespace
}  // namespace tvn::windows
