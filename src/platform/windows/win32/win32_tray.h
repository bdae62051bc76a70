// The tray through the notification area (Shell_NotifyIconW) and a popup
// menu (user32). Win32 menus have no tooltips of their own: an entry's
// tooltip shows in a tracking tooltip window beside the entry while it is
// highlighted.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/windows/tray.h"
#include "platform/windows/win32/win32_handles.h"

namespace tvn::windows {

class Win32Tray : public Tray {
 public:
  Win32Tray();
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;
  ~Win32Tray() override;

  // Creates a hidden top-level window on the calling thread, runs
  // `onReady` on it, adds the icon and dispatches the window's messages
  // until Quit. A click of the icon (either button) opens the menu at the
  // pointer. A failed add is tried again every kTrayIconRetryInterval until
  // it succeeds, and the icon is added again whenever the taskbar is
  // re-created ("TaskbarCreated").
  Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override;
  // The image of the ICO file that suits the small-icon size best
  // (LookupIconIdFromDirectoryEx), made with CreateIconFromResourceEx.
  Result<void> SetIcon(std::span<const std::uint8_t> ico) override;
  void SetTooltip(std::string_view tooltip) override;
  TrayItem& AddItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
  void ClearMenu() override;
  // Pushed on the window's thread as the menu opens.
  TrayClicks& MenuOpens() override;
  // Posts the end to the window's thread.
  void Quit() override;

  // --- For tests of this implementation.
  // The window that takes the icon's and the menu's messages (WM_COMMAND
  // with an item's command ID clicks it); null while the tray is not
  // running.
  HWND Window() const;
  // The popup menu as a click of the icon would show it now, built on the
  // window's thread; valid until the next call or the tray's end. Null
  // while the tray is not running.
  HMENU Menu();
  // How many times the tray asked the notification area to add its icon,
  // and whether the last add stands.
  std::size_t AddAttempts() const;
  bool IconAdded() const;
  // The command ID that WM_COMMAND carries for `item` of this tray.
  static UINT CommandID(const TrayItem& item);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tvn::windows
