#include "cmd/talvane/tray/menu_bar.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/secret.h"
#include "cmd/talvane/commands/mesh_cli_exchange.h"
#include "cmd/talvane/tray/menu_icon.h"

namespace tvn::program {
namespace {

// " · ": a blank, the middle dot and a blank.
constexpr std::string_view kTitleSeparator = " \xc2\xb7 ";
// "…"
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

std::string withEllipsis(std::string_view title) {
  std::string text(title);
  text += kEllipsis;
  return text;
}

// What the controller answered: the menu state, or the empty one when it
// could not be asked (the failure itself is not shown, the menu says the
// service is unavailable), and each mesh's last sync line, none when the
// health could not be read.
struct controllerAnswer {
  menuState state;
  bool connected = false;
  std::map<std::string, menuSyncLine> syncLines;
};

// The last sync lines, asked right after the state within what is left of
// the same time limit.
std::map<std::string, menuSyncLine> askSyncLines(const Context& ctx, const menuBarDeps& deps) {
  windowsPipeRequest request;
  request.Operation = "health";
  std::pair<windowsPipeResponse, Result<void>> reply = deps.callController(ctx, request);
  zeroResponseTokens(reply.first);
  if (!reply.second || !reply.first.Health) return {};
  return menuSyncLines(*reply.first.Health);
}

controllerAnswer askControllerState(const menuBarDeps& deps) {
  menuState fallback{.Version = kMenuStateVersion, .Meshes = std::vector<menuMesh>{}};
  if (!deps.callController) return {std::move(fallback), false, {}};
  windowsPipeRequest request;
  request.Operation = "status";
  const CancelContext timed = WithTimeout(Context::Background(), kMenuBarStatusTimeLimit);
  std::pair<windowsPipeResponse, Result<void>> reply = deps.callController(timed.context, request);
  if (!reply.second) {
    timed.cancel();
    zeroResponseTokens(reply.first);
    return {std::move(fallback), false, {}};
  }
  std::map<std::string, menuSyncLine> lines = askSyncLines(timed.context, deps);
  timed.cancel();
  if (!reply.first.State.Meshes) reply.first.State.Meshes.emplace();
  return {std::move(reply.first.State), true, std::move(lines)};
}

void zeroStateTokens(menuState& state) {
  if (state.Meshes)
    for (menuMesh& mesh : *state.Meshes)
      SecureZero(mesh.Token);
}

// The menu on the screen and whether it says the service is connected; the
// refresher replaces both.
struct shownMenu {
  std::mutex mu;
  std::unique_ptr<windowsMenuBar> bar;
  bool connected = false;
};

// Asks the controller again while it has not answered (with the back-off)
// and whenever the menu opens, and rebuilds the menu when the answer
// differs from what it shows. Returns once the tray has ended.
void refreshMenuState(shownMenu& shown, const menuBarDeps& deps) {
  windows::TrayClicks& opens = deps.tray.MenuOpens();
  std::chrono::milliseconds wait = deps.statusRetryFirst;
  for (;;) {
    bool connected = false;
    {
      const std::lock_guard lock(shown.mu);
      connected = shown.connected;
    }
    if (connected) {
      if (!opens.Wait()) return;
    } else {
      const windows::TrayWait woken = opens.WaitFor(wait);
      if (woken == windows::TrayWait::kEnded) return;
      if (woken == windows::TrayWait::kTimeout) wait = std::min(wait * 2, deps.statusRetryMost);
    }
    controllerAnswer answer = askControllerState(deps);
    const bool answered = answer.connected;
    if (answered) wait = deps.statusRetryFirst;
    const std::lock_guard lock(shown.mu);
    if (answered == shown.connected && shown.bar && answer.state == shown.bar->state() &&
        answer.syncLines == shown.bar->syncLines()) {
      zeroStateTokens(answer.state);
      continue;
    }
    // The old menu's clicks end, so its tasks finish before it goes.
    deps.tray.ClearMenu();
    shown.bar.reset();
    shown.bar =
        buildWindowsMenuBar(std::move(answer.state), answered, deps, std::move(answer.syncLines));
    shown.connected = answered;
  }
}

// What cmd.exe would act on in its command line ('%' even inside quotes),
// and the quote that would end the quoted path.
constexpr std::string_view kCommandProcessorSpecials = "\"%!^&|<>()";

bool safeForCommandProcessor(std::string_view text) {
  if (text.find_first_of(kCommandProcessorSpecials) != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Starts this executable elevated with `parameters` through "cmd /k": the
// command gets a console window of its own that stays open until the user
// closes it, so that its result can be read. Run from a console, the
// commands behave as ever; only the tray goes through cmd.
Result<void> runElevated(const menuBarDeps& deps, std::string_view parameters) {
  Result<std::string> self = deps.executablePath();
  if (!self) return self.error();
  Result<std::string> commandProcessor = deps.launcher.CommandProcessorPath();
  if (!commandProcessor) return commandProcessor.error();
  if (!safeForCommandProcessor(*self) || !safeForCommandProcessor(parameters))
    return Errorf("%q holds characters the command processor would act on", parameters);
  // With more than two quotes cmd drops the first and the last one, which
  // leaves the quoted path and the words.
  const std::string line = "/k \"\"" + *self + "\" " + std::string(parameters) + "\"";
  return openWindowsTarget(deps.shell, *commandProcessor, true, line);
}

void addActingItem(windowsMenuBar& bar, windows::TrayItem& item,
                   std::function<Result<void>()> action) {
  bar.start([&item, action = std::move(action)] { handleWindowsMenuAction(item, action); });
}

void addMeshItems(windowsMenuBar& bar, windows::TrayItem& parent, const menuMesh& mesh,
                  const menuBarDeps& deps, const menuSyncLine* syncLine) {
  windows::Clipboard& clipboard = deps.clipboard;
  windows::Shell& shell = deps.shell;

  addActingItem(bar,
                parent.AddSubItem("This Machine: " + mesh.MachineIdentifier,
                                  "Copy this machine's identifier on the mesh"),
                [&clipboard, &mesh] {
                  return copyWindowsClipboard(clipboard, mesh.MachineIdentifier,
                                              windows::ClipboardText::kPlain);
                });
  addActingItem(bar,
                parent.AddSubItem("Open Mesh Details", "Open the current machines and addresses"),
                [&shell, &mesh]() -> Result<void> {
                  // An entry that breaks the state's rules opens nothing.
                  Result<std::string> url = mesh.dashboardURL();
                  if (!url) return url.error();
                  return openWindowsTarget(shell, *url, false, "");
                });
  addActingItem(bar, parent.AddSubItem("Copy Mesh Token", "Copy this mesh access token"),
                [&clipboard, &mesh] {
                  return copyWindowsClipboard(clipboard, mesh.Token,
                                              windows::ClipboardText::kSecret);
                });
  parent.AddSubItem(mesh.NetworkKeySet ? "Network Key: Set" : "Network Key: Not Set", "").Disable();
  const std::string setParameters = "network-key set -profile " + mesh.ProfileID;
  addActingItem(bar,
                parent.AddSubItem(
                    withEllipsis(mesh.NetworkKeySet ? "Replace Network Key" : "Set Network Key"),
                    "Store the exact Network Key locally for this mesh"),
                [&deps, setParameters] { return runElevated(deps, setParameters); });
  if (mesh.NetworkKeySet) {
    const std::string clearParameters = "network-key clear -profile " + mesh.ProfileID;
    addActingItem(bar,
                  parent.AddSubItem(withEllipsis("Clear Network Key"),
                                    "Remove the local Network Key for this mesh"),
                  [&deps, clearParameters] { return runElevated(deps, clearParameters); });
  }
  addActingItem(bar, parent.AddSubItem(mesh.IPv4Address, "Copy IPv4 address"), [&clipboard, &mesh] {
    return copyWindowsClipboard(clipboard, mesh.IPv4Address, windows::ClipboardText::kPlain);
  });
  addActingItem(bar, parent.AddSubItem(mesh.IPv6Address, "Copy IPv6 address"), [&clipboard, &mesh] {
    return copyWindowsClipboard(clipboard, mesh.IPv6Address, windows::ClipboardText::kPlain);
  });
  if (syncLine != nullptr) parent.AddSubItem(syncLine->title, syncLine->tooltip).Disable();
}

// "Refresh Menu": a new tray asks the controller again; this one ends once
// it has started. Without the executable's path nothing happens.
Result<void> refreshMenuBar(const menuBarDeps& deps) {
  Result<std::string> self = deps.executablePath();
  if (!self) return self.error();
  // Detached: a tray has no use for a console, and one shared with this
  // tray (started from a console) would end the new tray when closed.
  if (Result<void> started = deps.launcher.Start(*self, "", windows::ProcessConsole::kDetached);
      !started)
    return started;
  deps.tray.Quit();
  return {};
}

}  // namespace

windowsMenuBar::~windowsMenuBar() {
  for (std::thread& task : tasks_)
    task.join();
  if (state_.Meshes)
    for (menuMesh& mesh : *state_.Meshes)
      SecureZero(mesh.Token);
}

void windowsMenuBar::start(std::function<void()> task) {
  tasks_.emplace_back(std::move(task));
}

Result<void> openWindowsTarget(windows::Shell& shell, std::string_view target, bool elevated,
                               std::string_view parameters) {
  return shell.Execute(elevated ? windows::ShellVerb::kRunAs : windows::ShellVerb::kOpen, target,
                       parameters);
}

Result<void> copyWindowsClipboard(windows::Clipboard& clipboard, std::string_view text,
                                  windows::ClipboardText kind) {
  return clipboard.SetText(text, kind);
}

void handleWindowsMenuAction(windows::TrayItem& item, const std::function<Result<void>()>& action) {
  while (item.Clicks().Wait()) {
    if (!action()) item.SetTooltip(kMenuBarActionFailed);
  }
}

std::unique_ptr<windowsMenuBar> buildWindowsMenuBar(menuState state, bool connected,
                                                    const menuBarDeps& deps,
                                                    std::map<std::string, menuSyncLine> syncLines) {
  auto bar = std::make_unique<windowsMenuBar>(std::move(state), std::move(syncLines));
  windows::Tray& tray = deps.tray;

  // Without an image the icon still shows the system's default one and the
  // menu works; there is nobody to tell about the failure.
  if (Result<std::vector<std::uint8_t>> icon = renderWindowsTrayIcon(); icon)
    tray.SetIcon(*icon).IgnoreError();
  tray.SetTooltip("Talvane");

  tray.AddItem(connected ? "Service connected" : "Service unavailable", "").Disable();
  tray.AddSeparator();
  const std::vector<menuMesh> noMeshes;
  const std::vector<menuMesh>& meshes = bar->state().Meshes ? *bar->state().Meshes : noMeshes;
  if (meshes.empty()) tray.AddItem("No joined meshes", "").Disable();
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    const menuMesh& mesh = meshes[i];
    const std::string title =
        "Mesh " + std::to_string(i + 1) + std::string(kTitleSeparator) + mesh.MachineIdentifier;
    const auto line = bar->syncLines().find(mesh.ProfileID);
    addMeshItems(*bar, tray.AddItem(title, ""), mesh, deps,
                 line == bar->syncLines().end() ? nullptr : &line->second);
  }
  tray.AddSeparator();
  addActingItem(*bar,
                tray.AddItem(withEllipsis("Join Another Mesh"),
                             "Open an Administrator prompt for a Mesh Token"),
                [&deps] { return runElevated(deps, "join"); });
  addActingItem(*bar, tray.AddItem("Open Talvane", "Open the Talvane"),
                [&deps] { return openWindowsTarget(deps.shell, deps.defaultOrigin, false, ""); });
  windows::TrayItem& refresh = tray.AddItem("Refresh Menu", "Reload joined meshes");
  tray.AddSeparator();
  windows::TrayItem& quit = tray.AddItem("Quit", "");

  // Both act on their first click only: the tray is ending then.
  bar->start([&refresh, &deps] {
    if (refresh.Clicks().Wait()) refreshMenuBar(deps).IgnoreError();
  });
  bar->start([&quit, &tray] {
    if (quit.Clicks().Wait()) tray.Quit();
  });
  return bar;
}

Result<void> runMenuBarCommand(std::span<const std::string> words, const menuBarDeps& deps) {
  FlagSet flags("menu-bar", deps.err);
  if (Result<void> parsed =
          parseCommandFlags(flags, words, "menu-bar does not accept positional arguments");
      !parsed)
    return parsed;

  controllerAnswer first = askControllerState(deps);
  menuState& state = first.state;
  const bool connected = first.connected;
  shownMenu shown;
  std::thread refresher;
  Result<void> ran = deps.tray.Run(
      [&] {
        const std::lock_guard lock(shown.mu);
        shown.bar =
            buildWindowsMenuBar(std::move(state), connected, deps, std::move(first.syncLines));
        shown.connected = connected;
        refresher = std::thread([&shown, &deps] { refreshMenuState(shown, deps); });
      },
      [] {});
  // The tray has ended, and with it every item's clicks and the menu's
  // openings: the refresher and the tasks finish.
  if (refresher.joinable()) refresher.join();
  shown.bar.reset();
  // Left here when the tray failed before it was ready.
  zeroStateTokens(state);
  return ran;
}

}  // namespace tvn::program
