// The in-memory tray: what a test can click, and the clicks' end with the
// tray.
#include "platform/windows/sim/sim_tray.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/sim/sim_process_launcher.h"

namespace tvn::windows {
namespace {

using namespace std::chrono_literals;

TEST(SimTrayTest, OnlyActingEntriesOfARunningTrayTakeClicks) {
  SimTray tray;
  TrayItem& before = tray.AddItem("Open", "tip");
  EXPECT_FALSE(tray.Click("Open"));  // not running yet

  std::thread running([&] { EXPECT_TRUE(tray.Run({}, {})); });
  ASSERT_TRUE(tray.WaitReady(10s));
  tray.AddSeparator();
  tray.AddItem("Greyed", "").Disable();
  TrayItem& parent = tray.AddItem("Mesh", "");
  TrayItem& child = parent.AddSubItem("Copy", "copies");

  EXPECT_TRUE(tray.Click("Open"));
  EXPECT_TRUE(tray.Click(std::vector<std::size_t>{3, 0}));
  EXPECT_FALSE(tray.Click(std::vector<std::size_t>{1}));  // separator
  EXPECT_FALSE(tray.Click("Greyed"));
  EXPECT_FALSE(tray.Click("Mesh"));                          // opens its sub-menu
  EXPECT_FALSE(tray.Click(std::vector<std::size_t>{3, 1}));  // nothing there
  EXPECT_FALSE(tray.Click("Missing"));
  EXPECT_TRUE(before.Clicks().Wait());
  EXPECT_TRUE(child.Clicks().Wait());

  child.SetTooltip("failed");
  const std::vector<SimTrayEntry> menu = tray.Menu();
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_TRUE(menu[2].disabled);
  ASSERT_EQ(menu[3].subItems.size(), 1u);
  EXPECT_EQ(menu[3].subItems[0].tooltip, "failed");

  // A click still queued when the tray ends is dropped, and waiting ends.
  EXPECT_TRUE(tray.Click("Open"));
  tray.Quit();
  tray.Quit();
  running.join();
  EXPECT_FALSE(before.Clicks().Wait());
  EXPECT_FALSE(child.Clicks().Wait());
  EXPECT_FALSE(tray.Click("Open"));
  EXPECT_FALSE(tray.Run({}, {}));
}

// What happens to the notification area while the tray runs, and what the
// tray must have done about it.
struct notificationAreaCase {
  const char* name;
  // Adds that fail before the tray starts (no notification area yet).
  std::size_t failingFirstAdds;
  // Explorer restarts after the icon first showed, each followed by this
  // many failing adds.
  std::vector<std::size_t> restarts;
  // Announcements of a new taskbar that left the icon in place, after the
  // restarts.
  std::size_t announcements;
  std::size_t wantAttempts;
};

TEST(SimTrayTest, KeepsItsIconThroughFailedAddsAndExplorerRestarts) {
  const notificationAreaCase cases[] = {
      {"the first add succeeds", 0, {}, 0, 1},
      {"the first add fails at a busy sign-in", 1, {}, 0, 2},
      {"three adds fail", 3, {}, 0, 4},
      {"Explorer restarts", 0, {0}, 0, 2},
      {"Explorer restarts twice", 0, {0, 0}, 0, 3},
      {"the first add after a restart fails", 0, {2}, 0, 4},
      {"a failed start, then a restart", 1, {1}, 0, 4},
      // The add is refused (the icon is there) and not tried again.
      {"an announcement with the icon still shown", 0, {}, 1, 2},
      {"a restart, then an announcement", 0, {0}, 2, 4},
  };
  for (const notificationAreaCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimTray tray(10ms);
    tray.FailAdds(c.failingFirstAdds);
    std::thread running([&] { EXPECT_TRUE(tray.Run({}, {})); });
    ASSERT_TRUE(tray.WaitReady(10s));
    EXPECT_TRUE(tray.WaitIconShown(10s));
    for (const std::size_t failing : c.restarts) {
      tray.FailAdds(failing);
      tray.RestartExplorer();
      EXPECT_TRUE(tray.WaitIconShown(10s));
    }
    for (std::size_t i = 0; i < c.announcements; ++i) {
      const std::size_t before = tray.AddAttempts();
      tray.AnnounceTaskbar();
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (tray.AddAttempts() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    }
    // Long enough for the retry timer to fire several times if it ran.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tray.IconShown());
    EXPECT_EQ(tray.AddAttempts(), c.wantAttempts);
    tray.Quit();
    running.join();
    EXPECT_FALSE(tray.IconShown());
  }
}

TEST(SimTrayTest, AClearedMenuEndsItsEntriesClicksAndOpeningsEndWithTheTray) {
  SimTray tray;
  EXPECT_FALSE(tray.OpenMenu());  // not running yet
  std::thread running([&] { EXPECT_TRUE(tray.Run({}, {})); });
  ASSERT_TRUE(tray.WaitReady(10s));
  TrayItem& old = tray.AddItem("Old", "");
  TrayItem& oldChild = tray.AddItem("Mesh", "").AddSubItem("Copy", "");
  EXPECT_TRUE(tray.OpenMenu());
  EXPECT_EQ(tray.MenuOpens().WaitFor(10s), TrayWait::kClick);
  EXPECT_EQ(tray.MenuOpens().WaitFor(1ms), TrayWait::kTimeout);

  tray.ClearMenu();
  EXPECT_TRUE(tray.Menu().empty());
  EXPECT_FALSE(old.Clicks().Wait());
  EXPECT_FALSE(oldChild.Clicks().Wait());
  TrayItem& fresh = tray.AddItem("New", "");
  EXPECT_FALSE(tray.Click("Old"));
  EXPECT_TRUE(tray.Click("New"));
  EXPECT_TRUE(fresh.Clicks().Wait());

  tray.Quit();
  running.join();
  EXPECT_EQ(tray.MenuOpens().WaitFor(10s), TrayWait::kEnded);
  // Entries added once the tray has ended never wait for a click.
  TrayItem& late = tray.AddItem("Late", "");
  EXPECT_FALSE(late.Clicks().Wait());
  EXPECT_FALSE(late.AddSubItem("Later", "").Clicks().Wait());
}

TEST(SimTrayTest, RefusesIconBytesWithoutAnIconDirectory) {
  SimTray tray;
  EXPECT_TRUE(tray.SetIcon(std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0}));
  EXPECT_FALSE(tray.SetIcon(std::vector<std::uint8_t>{0, 0, 2, 0, 1, 0}));
  EXPECT_FALSE(tray.SetIcon(std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(tray.Icon(), (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0}));
}

TEST(SimProcessLauncherTest, KeepsTheListOfRunningProcesses) {
  SimProcessLauncher launcher;
  const std::uint32_t self = launcher.AddRunning(R"(C:\t.exe)", "menu-bar");
  ASSERT_TRUE(launcher.Start(R"(C:\t.exe)", "", ProcessConsole::kDetached));
  launcher.FailNext(2);
  const Result<void> failed = launcher.Start(R"(C:\t.exe)", "", ProcessConsole::kInherit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), 2u);
  EXPECT_TRUE(launcher.End(self));
  EXPECT_FALSE(launcher.End(self));
  const std::vector<SimRunningProcess> running = launcher.Running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].path, R"(C:\t.exe)");
  EXPECT_EQ(running[0].arguments, "");
  EXPECT_EQ(running[0].console, ProcessConsole::kDetached);
}

}  // namespace
}  // namespace tvn::windows
