// The tray companion: it asks the controller for the menu state (and right
// after it for each mesh's health, shown as a line about its last sync), shows the
// notification-area icon with a menu built from it, and reacts to clicks.
// Until the controller answers (it starts late after a boot) the tray asks
// again with a back-off, and it asks again each time the menu is opened; a
// different answer rebuilds the menu. It changes nothing itself: copies go to the session's
// clipboard, links open in the browser, and every change is handed to this
// executable started elevated through the elevation prompt.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "cmd/talvane/menu/menu_state.h"
#include "cmd/talvane/pipe/windows_pipe.h"
#include "cmd/talvane/tray/menu_sync_lines.h"
#include "platform/windows/clipboard.h"
#include "platform/windows/process_launcher.h"
#include "platform/windows/shell.h"
#include "platform/windows/tray.h"

namespace tvn::program {

// How long the tray waits for the controller's answer at start.
inline constexpr std::chrono::seconds kMenuBarStatusTimeLimit{10};
// While the controller does not answer, the tray asks again after the first
// wait, then after twice the previous one, never waiting longer than the
// most: 5, 10, 20, 40, 60, 60, ... seconds.
inline constexpr std::chrono::milliseconds kMenuBarStatusRetryFirst{5000};
inline constexpr std::chrono::milliseconds kMenuBarStatusRetryMost{60000};
// The tooltip an item takes when its action failed.
inline constexpr std::string_view kMenuBarActionFailed = "That action did not complete";

// What the tray runs on.
struct menuBarDeps {
  windows::Tray& tray;
  windows::Shell& shell;
  windows::Clipboard& clipboard;
  windows::ProcessLauncher& launcher;
  // This executable's own path.
  std::function<Result<std::string>()> executablePath;
  std::function<std::pair<windowsPipeResponse, Result<void>>(const Context&,
                                                             const windowsPipeRequest&)>
      callController;
  // Where the flag parser writes.
  Output& err;
  // The server origin "Open Talvane" opens.
  std::string defaultOrigin;
  // The back-off of asking an unavailable controller again.
  std::chrono::milliseconds statusRetryFirst = kMenuBarStatusRetryFirst;
  std::chrono::milliseconds statusRetryMost = kMenuBarStatusRetryMost;
};

// The `menu-bar` handler: takes no flags and no words; returns when the
// tray has quit.
Result<void> runMenuBarCommand(std::span<const std::string> words, const menuBarDeps& deps);

// The menu on the screen: the tasks that wait for its items' clicks, and
// the state they act on. Destroying it waits for the tasks, which end when
// the tray ends; the Mesh Tokens it holds are zeroed then.
class windowsMenuBar {
 public:
  explicit windowsMenuBar(menuState state, std::map<std::string, menuSyncLine> syncLines = {})
      : state_(std::move(state)), syncLines_(std::move(syncLines)) {}
  windowsMenuBar(const windowsMenuBar&) = delete;
  windowsMenuBar& operator=(const windowsMenuBar&) = delete;
  ~windowsMenuBar();

  const menuState& state() const { return state_; }
  // Each mesh's last sync line, by profile ID; a mesh without one shows none.
  const std::map<std::string, menuSyncLine>& syncLines() const { return syncLines_; }
  // Runs `task` on a thread of its own until it returns.
  void start(std::function<void()> task);

 private:
  menuState state_;
  std::map<std::string, menuSyncLine> syncLines_;
  std::vector<std::thread> tasks_;
};

// Sets the icon and its tooltip, adds the menu's items for `state` (with
// "Service connected" when `connected`, else "Service unavailable"), each
// mesh's greyed line of `syncLines` last in its sub-menu, and starts one task
// per acting item.
std::unique_ptr<windowsMenuBar> buildWindowsMenuBar(
    menuState state, bool connected, const menuBarDeps& deps,
    std::map<std::string, menuSyncLine> syncLines = {});

// Runs `action` for every click of `item`, one after another, until the
// item's clicks end. A failed action changes the item's tooltip to
// kMenuBarActionFailed; the item keeps working.
void handleWindowsMenuAction(windows::TrayItem& item, const std::function<Result<void>()>& action);

// Runs `target` through the shell: "runas" when `elevated` (the elevation
// prompt; declining it is a failure), "open" otherwise.
Result<void> openWindowsTarget(windows::Shell& shell, std::string_view target, bool elevated,
                               std::string_view parameters);

// Puts `text` on the clipboard as Unicode text; a secret (a Mesh Token) is
// kept out of clipboard history and cloud clipboard.
Result<void> copyWindowsClipboard(windows::Clipboard& clipboard, std::string_view text,
                                  windows::ClipboardText kind);

}  // namespace tvn::program
