// The tray companion on a simulated session: its menu as the user sees it,
// what each click does, and how it ends. The controller is the real pipe
// server in front of a controller whose answers the test sets.
#include "cmd/talvane/tray/menu_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/output.h"
#include "base/sha256.h"
#include "base/x25519.h"
#include "cmd/talvane/testing/fake_controller_pipe.h"
#include "cmd/talvane/tray/menu_icon.h"
#include "core/enrollment/invite.h"
#include "core/meshprofile/enrollment.h"
#include "platform/windows/sim/sim_clipboard.h"
#include "platform/windows/sim/sim_named_pipe.h"
#include "platform/windows/sim/sim_process_identity.h"
#include "platform/windows/sim/sim_process_launcher.h"
#include "platform/windows/sim/sim_shell.h"
#include "platform/windows/sim/sim_tray.h"
#include "platform/windows/windows_error.h"

namespace tvn::program {
namespace {

using namespace std::chrono_literals;
using windows::ShellCall;
using windows::ShellVerb;
using windows::SimTrayEntry;

constexpr std::string_view kOrigin = "https://talvane.example.net";
constexpr std::string_view kExecutable = R"(C:\Program Files\Quenlor\Talvane\talvane.exe)";
constexpr std::string_view kFailed = "That action did not complete";
constexpr std::uint32_t kTrayProcess = 5150;
constexpr std::string_view kCommandProcessor = R"(C:\Windows\System32\cmd.exe)";

// This executable started elevated with `parameters` in a console window
// that stays open until the user closes it.
ShellCall elevated(std::string_view parameters) {
  return ShellCall{ShellVerb::kRunAs, std::string(kCommandProcessor),
                   "/k \"\"" + std::string(kExecutable) + "\" " + std::string(parameters) + "\""};
}

std::string testToken(std::uint32_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", index, index * 7919u);
  return text;
}

meshprofile::Enrollment testEnrollment(std::uint32_t index, std::int64_t created) {
  const Sha256Digest digest = Sha256("menu bar test key " + std::to_string(index));
  Key25519 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  ClampX25519PrivateKey(key);
  Result<meshprofile::Enrollment> made =
      meshprofile::NewWithOptions(kOrigin, Time::FromUnix(created, 0),
                                  enrollment::ParseInvite(testToken(index)).value(), key, {});
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made.value_or(meshprofile::Enrollment());
}

// Two joined meshes, the older without a Network Key, the newer with one.
menuState twoMeshes() {
  const std::vector<meshprofile::Enrollment> enrollments{testEnrollment(1, 1714979289),
                                                         testEnrollment(2, 1714979300)};
  Result<menuState> state =
      buildMenuStateWithNetworkKeys(enrollments, {{enrollments[1].Profile().ID, true}});
  EXPECT_TRUE(state.has_value()) << state.error().Text();
  return state.value_or(menuState{});
}

// Waits up to ten seconds for `done`.
template <class Predicate>
bool eventually(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

SimTrayEntry entry(std::string title, std::string tooltip = "", bool disabled = false) {
  return SimTrayEntry{.separator = false,
                      .title = std::move(title),
                      .tooltip = std::move(tooltip),
                      .disabled = disabled,
                      .subItems = {}};
}
SimTrayEntry separator() {
  return SimTrayEntry{
      .separator = true, .title = "", .tooltip = "", .disabled = false, .subItems = {}};
}

// The four fixed items, after the separator that ends the meshes.
std::vector<SimTrayEntry> fixedItems() {
  return {separator(),
          entry("Join Another Mesh\xe2\x80\xa6", "Open an Administrator prompt for a Mesh Token"),
          entry("Open Talvane", "Open the Talvane"),
          entry("Refresh Menu", "Reload joined meshes"),
          separator(),
          entry("Quit")};
}

class MenuBarTest : public testing::Test {
 protected:
  ~MenuBarTest() override {
    if (running_.joinable()) {
      tray_.Quit();
      running_.join();
    }
    pipe_.controller->release();
    pipe_.Stop();
  }

  // The controller serves the pipe with `state` from now on.
  void serveController(Result<menuState> state) {
    pipe_.controller->setState(std::move(state));
    pipe_.identity->SetProcess(kTrayProcess, windows::SimProcess{1, false});
    pipe_.pipes.SetDefaultClient({.processId = kTrayProcess, .sessionId = 1, .elevated = false});
    Result<void> started = pipe_.Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  menuBarDeps deps() {
    return menuBarDeps{.tray = tray_,
                       .shell = shell_,
                       .clipboard = *clipboard_,
                       .launcher = launcher_,
                       .executablePath = [this]() -> Result<std::string> {
                         if (noExecutablePath_)
                           return Errorf("GetModuleFileNameW: %w", windows::WindowsError(122));
                         return std::string(kExecutable);
                       },
                       .callController =
                           [this](const Context& ctx, const windowsPipeRequest& request) {
                             return callWindowsController(ctx, pipe_.pipes, request);
                           },
                       .err = err_,
                       .defaultOrigin = std::string(kOrigin),
                       .statusRetryFirst = retryFirst_,
                       .statusRetryMost = retryFirst_ * 4};
  }

  // Whether the whole menu (its last entry "Quit" added) says `status` and
  // holds `entries` entries.
  bool menuShows(std::string_view status, std::size_t entries) const {
    const std::vector<SimTrayEntry> menu = tray_.Menu();
    return menu.size() == entries && menu.front() == entry(std::string(status), "", true) &&
           menu.back() == entry("Quit");
  }

  // Starts the tray as the Run key would and waits until its menu is built.
  void start() {
    deps_ = std::make_unique<menuBarDeps>(deps());
    running_ = std::thread([this] { result_ = runMenuBarCommand({}, *deps_); });
    ASSERT_TRUE(tray_.WaitReady(30s));
  }

  // Quits through the menu and waits for the command to return.
  Result<void> quit() {
    EXPECT_TRUE(tray_.Click("Quit"));
    running_.join();
    return result_;
  }

  std::string tooltipAt(std::vector<std::size_t> path) {
    const std::vector<SimTrayEntry> menu = tray_.Menu();
    const std::vector<SimTrayEntry>* level = &menu;
    const SimTrayEntry* found = nullptr;
    for (const std::size_t index : path) {
      if (index >= level->size()) return "<none>";
      found = &(*level)[index];
      level = &found->subItems;
    }
    return found != nullptr ? found->tooltip : "<none>";
  }

  windows::SimTray tray_;
  windows::SimShell shell_;
  std::unique_ptr<windows::Clipboard> clipboard_ = std::make_unique<windows::SimClipboard>();
  windows::SimProcessLauncher launcher_;
  std::atomic<bool> noExecutablePath_ = false;
  std::chrono::milliseconds retryFirst_ = kMenuBarStatusRetryFirst;
  StringOutput err_;

  fakeControllerPipe pipe_;

  std::unique_ptr<menuBarDeps> deps_;
  std::thread running_;
  Result<void> result_;
};

windows::SimClipboard& simClipboard(std::unique_ptr<windows::Clipboard>& clipboard) {
  return static_cast<windows::SimClipboard&>(*clipboard);
}

// --- The menu.

TEST_F(MenuBarTest, WithoutTheControllerTheMenuSaysServiceUnavailable) {
  const auto started = std::chrono::steady_clock::now();
  start();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  std::vector<SimTrayEntry> want{entry("Service unavailable", "", true), separator(),
                                 entry("No joined meshes", "", true)};
  for (SimTrayEntry& item : fixedItems())
    want.push_back(item);
  EXPECT_EQ(tray_.Menu(), want);
  EXPECT_EQ(tray_.Tooltip(), "Talvane");
  EXPECT_EQ(tray_.Icon(), renderWindowsTrayIcon().value());
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, AControllerThatDoesNotAnswerIsGivenUpAfterTenSeconds) {
  serveController(twoMeshes());
  pipe_.controller->hold();
  const auto started = std::chrono::steady_clock::now();
  start();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 20s);
  const std::vector<SimTrayEntry> menu = tray_.Menu();
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0], entry("Service unavailable", "", true));
  EXPECT_EQ(menu[2], entry("No joined meshes", "", true));
  pipe_.controller->release();
  EXPECT_TRUE(quit());
}

// After a boot the controller starts late (delayed automatic start): the
// tray keeps asking until it answers, and then shows its menu, which works.
TEST_F(MenuBarTest, AControllerComingUpAfterTheTrayIsShownOnceItAnswers) {
  retryFirst_ = 20ms;
  start();
  EXPECT_TRUE(menuShows("Service unavailable", 9));
  serveController(twoMeshes());
  ASSERT_TRUE(eventually([&] { return menuShows("Service connected", 10); }));
  ASSERT_TRUE(tray_.Click(std::vector<std::size_t>{2, 0}));  // This Machine: ...
  EXPECT_TRUE(eventually([&] { return simClipboard(clipboard_).StoredCount() == 1; }));
  EXPECT_TRUE(quit());
}

// Once connected, the tray asks again each time the menu opens, and only
// then: a changed answer rebuilds the menu.
TEST_F(MenuBarTest, OpeningTheMenuAsksTheControllerAgain) {
  serveController(twoMeshes());
  start();
  EXPECT_TRUE(menuShows("Service connected", 10));
  pipe_.controller->setState(buildMenuStateWithNetworkKeys({}, {}));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(menuShows("Service connected", 10));
  ASSERT_TRUE(tray_.OpenMenu());
  ASSERT_TRUE(eventually([&] { return menuShows("Service connected", 9); }));
  EXPECT_EQ(tray_.Menu()[2], entry("No joined meshes", "", true));
  // The same answer leaves the menu as it is.
  ASSERT_TRUE(tray_.OpenMenu());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(menuShows("Service connected", 9));
  EXPECT_TRUE(quit());
}

// A standard user serving the pipe's name (the service not listening) is
// asked for nothing: the tray reads who serves the pipe before it writes.
// The other servers a client refuses are in the pipe's own tests.
TEST_F(MenuBarTest, APipeNotServedByLocalSystemIsSentNothing) {
  pipe_.pipes.SetServerProcess({.processId = 900, .sessionId = 1});
  pipe_.controller->setState(twoMeshes());
  // The service's own descriptor names SYSTEM as owner, which this process
  // may not: it serves the name with one of its own.
  Result<void> started = pipe_.StartAs("D:P(A;;GA;;;WD)");
  ASSERT_TRUE(started) << started.error().Text();
  start();
  const std::vector<SimTrayEntry> menu = tray_.Menu();
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0], entry("Service unavailable", "", true));
  EXPECT_EQ(menu[2], entry("No joined meshes", "", true));
  EXPECT_EQ(pipe_.controller->operations(), std::vector<std::string>{});
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, ConnectedWithoutMeshes) {
  serveController(menuState{.Version = kMenuStateVersion, .Meshes = std::vector<menuMesh>{}});
  start();
  const std::vector<SimTrayEntry> menu = tray_.Menu();
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0], entry("Service connected", "", true));
  EXPECT_EQ(menu[2], entry("No joined meshes", "", true));
  // The health is asked right after the state.
  EXPECT_EQ(pipe_.controller->operations(), (std::vector<std::string>{"menuState", "health"}));
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, EachMeshWithItsSubMenuAndNetworkKeyItems) {
  const menuState state = twoMeshes();
  serveController(state);
  start();

  const auto meshItems = [](const menuMesh& mesh) {
    std::vector<SimTrayEntry> items{
        entry("This Machine: " + mesh.MachineIdentifier,
              "Copy this machine's identifier on the mesh"),
        entry("Open Mesh Details", "Open the current machines and addresses"),
        entry("Copy Mesh Token", "Copy this mesh access token")};
    if (mesh.NetworkKeySet) {
      items.push_back(entry("Network Key: Set", "", true));
      items.push_back(entry("Replace Network Key\xe2\x80\xa6",
                            "Store the exact Network Key locally for this mesh"));
      items.push_back(
          entry("Clear Network Key\xe2\x80\xa6", "Remove the local Network Key for this mesh"));
    } else {
      items.push_back(entry("Network Key: Not Set", "", true));
      items.push_back(entry("Set Network Key\xe2\x80\xa6",
                            "Store the exact Network Key locally for this mesh"));
    }
    items.push_back(entry(mesh.IPv4Address, "Copy IPv4 address"));
    items.push_back(entry(mesh.IPv6Address, "Copy IPv6 address"));
    return items;
  };
  std::vector<SimTrayEntry> want{entry("Service connected", "", true), separator()};
  for (std::size_t i = 0; i < state.Meshes->size(); ++i) {
    const menuMesh& mesh = (*state.Meshes)[i];
    SimTrayEntry item =
        entry("Mesh " + std::to_string(i + 1) + " \xc2\xb7 " + mesh.MachineIdentifier);
    item.subItems = meshItems(mesh);
    want.push_back(item);
  }
  for (SimTrayEntry& item : fixedItems())
    want.push_back(item);
  EXPECT_EQ(tray_.Menu(), want);
  EXPECT_FALSE((*state.Meshes)[0].NetworkKeySet);
  EXPECT_TRUE((*state.Meshes)[1].NetworkKeySet);
  EXPECT_EQ(tray_.Menu()[3].title, "Mesh 2 \xc2\xb7 " + (*state.Meshes)[1].MachineIdentifier);
  EXPECT_TRUE(quit());
}

// The health of `state`'s meshes: the first synced, the second failing.
healthState healthOf(const menuState& state) {
  healthState health{.Version = kHealthStateVersion, .Meshes = {}};
  for (const menuMesh& mesh : *state.Meshes) {
    healthMesh entry;
    entry.ProfileID = mesh.ProfileID;
    entry.MachineIdentifier = mesh.MachineIdentifier;
    entry.IPv4Address = mesh.IPv4Address;
    entry.IPv6Address = mesh.IPv6Address;
    entry.LastSyncAt = "2026-12-17T16:04:05Z";
    entry.LastSync = std::string(kHealthSyncOK);
    health.Meshes.push_back(std::move(entry));
  }
  health.Meshes[1].LastSync = std::string(kHealthSyncFailed);
  health.Meshes[1].SyncError = "the coordination server refused the registration";
  return health;
}

TEST_F(MenuBarTest, EachMeshEndsWithItsLastSyncGreyed) {
  const menuState state = twoMeshes();
  healthState health = healthOf(state);
  pipe_.controller->setHealth(health);
  serveController(state);
  start();
  const auto lastLine = [this](std::size_t mesh) {
    const std::vector<SimTrayEntry> menu = tray_.Menu();
    return menu.size() > mesh && !menu[mesh].subItems.empty() ? menu[mesh].subItems.back()
                                                              : SimTrayEntry{};
  };
  // Every other entry stays where it was: the line comes last.
  EXPECT_TRUE(menuShows("Service connected", 10));
  EXPECT_EQ(tray_.Menu()[2].subItems.size(), 8u);
  EXPECT_EQ(tray_.Menu()[2].subItems[5],
            entry((*state.Meshes)[0].IPv4Address, "Copy IPv4 address"));
  EXPECT_EQ(lastLine(2), entry("Last Sync: OK at 2026-12-17 16:04:05 UTC", "", true));
  EXPECT_EQ(lastLine(3), entry("Last Sync: Failed at 2026-12-17 16:04:05 UTC",
                               "the coordination server refused the registration", true));
  EXPECT_FALSE(tray_.Click(std::vector<std::size_t>{2, 7}));

  // A new outcome is shown when the menu opens next.
  health.Meshes[0].LastSync.clear();
  health.Meshes[0].LastSyncAt.clear();
  pipe_.controller->setHealth(health);
  ASSERT_TRUE(tray_.OpenMenu());
  ASSERT_TRUE(eventually([&] {
    return menuShows("Service connected", 10) &&
           lastLine(2) == entry("Last Sync: Not Yet", "", true);
  }));

  // Without an answer to "health" the meshes show no line, and the service
  // is still connected.
  pipe_.controller->fail("health", Error::New("mesh enrollment record is corrupt"));
  ASSERT_TRUE(tray_.OpenMenu());
  // The menu is rebuilt item by item: what is read is the finished one.
  EXPECT_TRUE(eventually([&] {
    return menuShows("Service connected", 10) && tray_.Menu()[2].subItems.size() == 7u &&
           lastLine(3) == entry((*state.Meshes)[1].IPv6Address, "Copy IPv6 address");
  }));
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, GreyedItemsTakeNoClicks) {
  serveController(twoMeshes());
  start();
  for (const std::vector<std::size_t>& path :
       std::vector<std::vector<std::size_t>>{{0}, {1}, {2}, {2, 3}, {3, 3}, {4}}) {
    EXPECT_FALSE(tray_.Click(path)) << path.size();
  }
  EXPECT_TRUE(quit());
}

// --- What the clicks do.

TEST_F(MenuBarTest, EachActingItemDoesItsAction) {
  const menuState state = twoMeshes();
  serveController(state);
  start();
  const menuMesh& first = (*state.Meshes)[0];
  const menuMesh& second = (*state.Meshes)[1];
  const std::string self(kExecutable);

  struct Case {
    std::vector<std::size_t> path;
    std::string clipboard;  // expected text, or empty when the shell acts
    std::optional<ShellCall> shellCall;
    bool secret = false;  // kept out of clipboard history and cloud clipboard
  };
  const std::map<std::string, std::uint32_t> secretFormats{
      {"ExcludeClipboardContentFromMonitorProcessing", 0},
      {"CanIncludeInClipboardHistory", 0},
      {"CanUploadToCloudClipboard", 0}};
  const std::vector<Case> cases{
      {{2, 0}, first.MachineIdentifier, {}},
      {{2, 1}, "", ShellCall{ShellVerb::kOpen, first.dashboardURL().value(), ""}},
      {{2, 2}, first.Token, {}, true},
      {{2, 4}, "", elevated("network-key set -profile " + first.ProfileID)},
      {{2, 5}, first.IPv4Address, {}},
      {{2, 6}, first.IPv6Address, {}},
      {{3, 2}, second.Token, {}, true},
      {{3, 4}, "", elevated("network-key set -profile " + second.ProfileID)},
      {{3, 5}, "", elevated("network-key clear -profile " + second.ProfileID)},
      {{3, 6}, second.IPv4Address, {}},
      {{5}, "", elevated("join")},
      {{6}, "", ShellCall{ShellVerb::kOpen, std::string(kOrigin), ""}},
  };
  windows::SimClipboard& clipboard = simClipboard(clipboard_);
  for (const Case& c : cases) {
    const std::string label = "item " + std::to_string(c.path.front()) + "/" +
                              std::to_string(c.path.size() > 1 ? c.path.back() : 99);
    const int stored = clipboard.StoredCount();
    const std::size_t shellCalls = shell_.Calls().size();
    ASSERT_TRUE(tray_.Click(c.path)) << label;
    if (c.shellCall) {
      ASSERT_TRUE(eventually([&] { return shell_.Calls().size() == shellCalls + 1; })) << label;
      EXPECT_EQ(shell_.Calls().back(), *c.shellCall) << label;
    } else {
      ASSERT_TRUE(eventually([&] { return clipboard.StoredCount() == stored + 1; })) << label;
      EXPECT_EQ(clipboard.ReadText().value(), c.clipboard) << label;
      const std::map<std::string, std::uint32_t> none;
      EXPECT_EQ(clipboard.Formats(), c.secret ? secretFormats : none) << label;
    }
  }
  EXPECT_TRUE(first.IPv4Address.ends_with("/32")) << first.IPv4Address;
  EXPECT_TRUE(first.IPv6Address.ends_with("/128")) << first.IPv6Address;
  // Nothing failed.
  for (const Case& c : cases)
    EXPECT_NE(tooltipAt(c.path), kFailed);
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, ADeclinedElevationMarksOnlyThatItemWhichKeepsWorking) {
  serveController(twoMeshes());
  start();
  shell_.DeclineElevations(1);
  ASSERT_TRUE(tray_.Click("Join Another Mesh\xe2\x80\xa6"));
  ASSERT_TRUE(eventually([&] { return tooltipAt({5}) == kFailed; }));
  EXPECT_TRUE(shell_.Started().empty());
  // Every other item keeps its own tooltip.
  EXPECT_EQ(tooltipAt({6}), "Open the Talvane");
  EXPECT_EQ(tooltipAt({2, 4}), "Store the exact Network Key locally for this mesh");

  ASSERT_TRUE(tray_.Click("Join Another Mesh\xe2\x80\xa6"));
  ASSERT_TRUE(eventually([&] { return shell_.Started().size() == 1; }));
  EXPECT_EQ(shell_.Started()[0], elevated("join"));
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, FailedActionsMarkTheirItem) {
  menuState state = twoMeshes();
  // An entry the controller should never have sent: its IPv4 address lies
  // outside the mesh range.
  (*state.Meshes)[0].IPv4Address = "192.0.2.1/32";
  // And one whose profile ID would make the command processor run more
  // than this executable.
  (*state.Meshes)[0].ProfileID = "x & calc";
  serveController(state);
  start();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::size_t> path;
  };
  windows::SimClipboard& clipboard = simClipboard(clipboard_);
  const std::vector<Case> cases{
      {"details of an entry that breaks the rules", [] {}, {2, 1}},
      {"clipboard held by another window", [&] { clipboard.HoldOpen(); }, {3, 0}},
      {"shell without a handler", [&] { shell_.FailNext(1155); }, {6}},
      {"a command line cmd.exe would act on", [] {}, {2, 4}},
      {"no executable path", [&] { noExecutablePath_ = true; }, {3, 4}},
  };
  for (const Case& c : cases) {
    c.arrange();
    ASSERT_TRUE(tray_.Click(c.path)) << c.name;
    EXPECT_TRUE(eventually([&] { return tooltipAt(c.path) == kFailed; })) << c.name;
  }
  // The details of the broken entry opened nothing, and the elevated
  // commands never started, neither with what cmd.exe acts on nor without
  // this executable's path.
  for (const ShellCall& call : shell_.Calls())
    EXPECT_EQ(call.target, kOrigin);
  EXPECT_EQ(tooltipAt({3, 1}), "Open the current machines and addresses");
  EXPECT_TRUE(quit());
}

// A clipboard whose copies wait at a gate, counting how many run at once.
class gatedClipboard : public windows::Clipboard {
 public:
  Result<void> SetText(std::string_view text, windows::ClipboardText /*kind*/) override {
    std::unique_lock lock(mu_);
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    texts_.emplace_back(text);
    --inFlight_;
    return {};
  }
  Result<std::string> ReadText() override { return std::string(); }

  void open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitInFlight(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return inFlight_ >= n; });
  }
  std::vector<std::string> texts() {
    const std::lock_guard lock(mu_);
    return texts_;
  }
  int maxInFlight() {
    const std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<std::string> texts_;
};

TEST_F(MenuBarTest, OneItemsClicksRunInTurnWhileOtherItemsRunBeside) {
  auto gated = std::make_unique<gatedClipboard>();
  gatedClipboard& clipboard = *gated;
  clipboard_ = std::move(gated);
  const menuState state = twoMeshes();
  serveController(state);
  start();

  // Three clicks of one copy item: the first waits at the gate.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tray_.Click({2, 5}));
  ASSERT_TRUE(clipboard.waitInFlight(1));
  // Another item acts while the first is stuck.
  ASSERT_TRUE(tray_.Click("Open Talvane"));
  ASSERT_TRUE(eventually([&] { return shell_.Calls().size() == 1; }));
  // And another copy item too: two copies run at once now.
  ASSERT_TRUE(tray_.Click({3, 0}));
  ASSERT_TRUE(clipboard.waitInFlight(2));
  EXPECT_TRUE(clipboard.texts().empty());

  clipboard.open();
  ASSERT_TRUE(eventually([&] { return clipboard.texts().size() == 4; }));
  std::vector<std::string> texts = clipboard.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), (*state.Meshes)[0].IPv4Address), 3);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), (*state.Meshes)[1].MachineIdentifier), 1);
  // Never more than the two items at once: one item's clicks waited their
  // turn.
  EXPECT_EQ(clipboard.maxInFlight(), 2);
  EXPECT_TRUE(quit());
}

// --- How it ends.

TEST_F(MenuBarTest, RefreshStartsOneNewTrayAndEndsThisOne) {
  const std::uint32_t self = launcher_.AddRunning(std::string(kExecutable), "");
  start();
  for (int i = 0; i < 5; ++i)
    tray_.Click("Refresh Menu");
  running_.join();
  EXPECT_TRUE(result_);
  // This process ends once the command has returned.
  ASSERT_TRUE(launcher_.End(self));
  const std::vector<windows::SimRunningProcess> running = launcher_.Running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].path, kExecutable);
  EXPECT_EQ(running[0].arguments, "");
  // Without this tray's console, if it has one: closing that console
  // would end the new tray.
  EXPECT_EQ(running[0].console, windows::ProcessConsole::kDetached);
  EXPECT_NE(running[0].id, self);
}

TEST_F(MenuBarTest, RefreshWithoutAnExecutablePathKeepsTheTray) {
  noExecutablePath_ = true;
  start();
  ASSERT_TRUE(tray_.Click("Refresh Menu"));
  EXPECT_FALSE(tray_.WaitQuit(300ms));
  EXPECT_TRUE(launcher_.Running().empty());
  EXPECT_TRUE(quit());
}

TEST_F(MenuBarTest, QuitsOnceHoweverManyAskAtOnce) {
  start();
  std::vector<std::thread> quitters;
  std::atomic<int> clicked = 0;
  for (int i = 0; i < 16; ++i)
    quitters.emplace_back([&, i] {
      if (i % 2 == 0) {
        tray_.Quit();
      } else if (tray_.Click("Quit")) {
        ++clicked;
      }
    });
  for (std::thread& t : quitters)
    t.join();
  running_.join();
  EXPECT_TRUE(result_);
  EXPECT_FALSE(tray_.Running());
  EXPECT_FALSE(tray_.Click("Quit"));
  EXPECT_TRUE(launcher_.Running().empty());
}

// --- The words.

TEST_F(MenuBarTest, RefusesWordsAndFlagsBeforeShowingAnything) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"extra"}, "menu-bar does not accept positional arguments"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-h"}, "flag: help requested"},
  };
  serveController(twoMeshes());
  const menuBarDeps d = deps();
  for (const Case& c : cases) {
    const Result<void> result = runMenuBarCommand(c.words, d);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().Text(), c.error);
  }
  EXPECT_NE(err_.Text().find("Usage of menu-bar:"), std::string::npos) << err_.Text();
  EXPECT_FALSE(tray_.Running());
  EXPECT_TRUE(pipe_.controller->calls().empty());
}

}  // namespace
}  // namespace tvn::program
