// The tray through the notification area (Shell_NotifyIconW) and a popup
// menu (user32). Win32 menus have no tooltips of their own: an entry's
// tooltip shows in a tracking tooltip window beside the entry while it is
// highlighted.
#pragma once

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

  // Creates a message-only window on the calling thread, runs `onReady` on
  // it, adds the icon and dispatches the window's messages until Quit. A
  // click of the icon (either button) opens the menu at the pointer. The
  // icon is added again when the taskbar is re-created (and first then,
  // when the notification area is not there yet at start).
  Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override;
  // The image of the ICO file that suits the small-icon size best
  // (LookupIconIdFromDirectoryEx), made with CreateIconFromResourceEx.
  Result<void> SetIcon(std::span<const std::uint8_t> ico) override;
  void SetTooltip(std::string_view tooltip) override;
  TrayItem& AddItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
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
  // The command ID that WM_COMMAND carries for `item` of this tray.
  static UINT CommandID(const TrayItem& item);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace tvn::windows
