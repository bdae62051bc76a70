/*
 * Keeps an icon in the notification area with a popup menu, all driven by one hidden window whose
 * thread runs Run's message loop. Menu entries live in a trayModel that any thread may change
 * under a single mutex, which also guards the icon, tooltip and window fields shared with the
 * window thread. Each click of the icon rebuilds a Win32 popup menu from the entries, WM_COMMAND
 * IDs are mapped back to entries by index, and a tracking tooltip window shows the highlighted
 * entry's tooltip. Run may be called once; it creates the window, calls onReady, starts the
 * TrayIconKeeper (which adds the icon through addIcon and modifyIcon) and pumps messages until
 * Quit, then ends every click stream.
 */
#include "platform/windows/win32/win32_tray.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
// The API headers after windows.h.
#include <commctrl.h>
#include <shellapi.h>

#include "platform/windows/tray_icon_keeper.h"
#include "platform/windows/windows_call_error.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The notification area sends this for mouse events on the icon; the low word of lParam carries
// the mouse message that handle switches on.
constexpr UINT kNotifyMessage = WM_APP + 1;
// wParam points at a std::function<void()> to run on the window's thread.
constexpr UINT kCallMessage = WM_APP + 2;
// Posted by Quit so that EndMenu and PostQuitMessage run on the window's thread, whose queue and
// open menu they act on.
constexpr UINT kQuitMessage = WM_APP + 3;
// With the window handle, identifies this icon to Shell_NotifyIconW for add, modify and delete
// alike.
constexpr UINT kIconID = 1;
constexpr UINT_PTR kItemTooltipID = 1;
constexpr UINT_PTR kRetryTimerID = 1;
// Registered once per process; Run accepts a class that already exists.
constexpr wchar_t kWindowClass[] = L"TalvaneTrayWindow";

struct IconDestroyer {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;
struct MenuDestroyer {
  void operator()(HMENU menu) const { DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;
struct WindowDestroyer {
  void operator()(HWND window) const { DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// The parts of the icon file that choosing an image needs.
struct icoImage {
  // Fields of one 16-byte ICO directory entry, copied as read; the reserved byte after colours is
  // skipped.
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::uint8_t colours = 0;
  std::uint16_t planes = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// Little-endian reads; the caller must have checked that at+1 (or at+3 for le32) lies inside the
// span.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put16(std::vector<BYTE>& out, std::uint16_t v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}
void put32(std::vector<BYTE>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<BYTE>(v >> shift));
}

// Checks the 6-byte header (reserved 0, type 1, image count) and that all entries fit: three
// images need at least 6 + 3 * 16 = 54 bytes. Any out-of-range entry refuses the whole file.
Result<std::vector<icoImage>> readIcoDirectory(std::span<const std::uint8_t> ico) {
  const Error bad = Errorf("reading the tray icon: %w", WindowsError(kErrorInvalidData));
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return bad;
  const std::size_t count = le16(ico, 4);
  if (count == 0 || ico.size() < 6 + 16 * count) return bad;
  std::vector<icoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    // Entry layout: width, height, colours, reserved, then planes at 4, bit count at 6, size at 8,
    // file offset at 12.
    const icoImage image{.width = ico[at],
                         .height = ico[at + 1],
                         .colours = ico[at + 2],
                         .planes = le16(ico, at + 4),
                         .bitCount = le16(ico, at + 6),
                         .size = le32(ico, at + 8),
                         .offset = le32(ico, at + 12)};
    // Compares size with the bytes left after offset, having first checked offset, so offset plus
    // size is never computed and cannot wrap; an empty image is refused too.
    if (image.size == 0 || image.offset > ico.size() || image.size > ico.size() - image.offset)
      return bad;
    images.push_back(image);
  }
  return images;
}

// The same directory in the resource form LookupIconIdFromDirectoryEx
// reads: 14-byte entries whose last field is an ID (here the index plus one)
// instead of the file offset.
std::vector<BYTE> resourceDirectory(const std::vector<icoImage>& images) {
  std::vector<BYTE> dir;
  put16(dir, 0);
  put16(dir, 1);
  put16(dir, static_cast<std::uint16_t>(images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) {
    const icoImage& image = images[i];
    dir.push_back(image.width);
    dir.push_back(image.height);
    dir.push_back(image.colours);
    // The reserved byte of the resource entry.
    dir.push_back(0);
    put16(dir, image.planes);
    put16(dir, image.bitCount);
    put32(dir, image.size);
    // IDs start at 1, so the ID LookupIconIdFromDirectoryEx returns minus one is the index; three
    // images make a 6 + 3 * 14 = 42-byte directory.
    put16(dir, static_cast<std::uint16_t>(i + 1));
  }
  return dir;
}

Result<UniqueIcon> iconFromIco(std::span<const std::uint8_t> ico) {
  Result<std::vector<icoImage>> images = readIcoDirectory(ico);
  if (!images) return images.error();
  // The system's small-icon size, which the chosen image is both picked for and scaled to.
  const int cx = GetSystemMetrics(SM_CXSMICON);
  const int cy = GetSystemMetrics(SM_CYSMICON);
  std::vector<BYTE> dir = resourceDirectory(*images);
  const int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  // Zero or a negative result means no image was chosen; an ID past the image count is refused
  // before it is used as an index.
  if (id <= 0 || static_cast<std::size_t>(id) > images->size())
    return WindowsCallError("choosing the tray icon's image", GetLastError());
  const icoImage& chosen = (*images)[static_cast<std::size_t>(id) - 1];
  // Bounds of the chosen image were validated by readIcoDirectory.
  std::vector<BYTE> bits(ico.begin() + chosen.offset, ico.begin() + chosen.offset + chosen.size);
  HICON icon = CreateIconFromResourceEx(bits.data(), static_cast<DWORD>(bits.size()), TRUE,
                                        0x00030000, cx, cy, LR_DEFAULTCOLOR);
  if (icon == nullptr) return WindowsCallError("creating the tray icon", GetLastError());
  return UniqueIcon(icon);
}

struct trayModel;

// One menu entry, owned by trayModel::all and handed out as a TrayItem reference; its mutable
// fields are read and written under the model's lock.
class trayEntry final : public TrayItem {
 public:
  trayEntry(trayModel& model, UINT id, bool separator, std::string_view title,
            std::string_view tooltip)
      : model_(model),
        id(id),
        separator(separator),
        title(WideFromUtf8(title)),
        tooltip(WideFromUtf8(tooltip)) {}

  TrayItem& AddSubItem(std::string_view subTitle, std::string_view subTooltip) override;
  void Disable() override;
  void SetTooltip(std::string_view text) override;
  TrayClicks& Clicks() override { return clicks; }

  trayModel& model_;
  // Fixed at creation as index in all plus one; WM_COMMAND carries it back.
  const UINT id;
  const bool separator;
  const std::wstring title;
  // Guarded by the model's lock.
  std::wstring tooltip;
  bool disabled = false;
  // Not owned; a non-empty list makes this entry open a sub-menu instead of being clickable.
  std::vector<trayEntry*> subItems;
  TrayClicks clicks;
  // Taken off the menu, or the tray has ended: no more clicks.
  bool ended = false;

  // Called with the model's lock held; the flag also makes entries added later under this one
  // start ended.
  void endClicks() {
    ended = true;
    clicks.End();
  }
};

// The menu's entries, changed from any thread.
struct trayModel {
  // Guards the model and, through Win32Tray::impl, the state shared with the window's thread.
  std::mutex mu;
  // Command ID = index + 1.
  std::vector<std::unique_ptr<trayEntry>> all;
  // The top-level entries in menu order; ClearMenu empties this while all keeps every entry.
  std::vector<trayEntry*> top;
  // Set once the tray has ended.
  bool ended = false;

  // The ID comes from the size before the push, so the first entry gets 1; entries are never
  // removed, so IDs stay unique for the tray's life. An entry added after the tray or its parent
  // ended starts ended.
  trayEntry& add(trayEntry* parent, bool separator, std::string_view title,
                 std::string_view tooltip) {
    const std::lock_guard lock(mu);
    all.push_back(std::make_unique<trayEntry>(*this, static_cast<UINT>(all.size() + 1), separator,
                                              title, tooltip));
    trayEntry* added = all.back().get();
    if (ended || (parent != nullptr && parent->ended)) added->endClicks();
    (parent != nullptr ? parent->subItems : top).push_back(added);
    return *added;
  }
};

// A sub-item turns this entry into a sub-menu, and click then ignores it.
TrayItem& trayEntry::AddSubItem(std::string_view subTitle, std::string_view subTooltip) {
  return model_.add(this, false, subTitle, subTooltip);
}
// Shows as greyed at the next rebuild, and click ignores it from now on.
void trayEntry::Disable() {
  const std::lock_guard lock(model_.mu);
  disabled = true;
}
// Converted before locking so the lock is held only for the assignment; menuSelected reads it at
// the next highlight.
void trayEntry::SetTooltip(std::string_view text) {
  const std::wstring wide = WideFromUtf8(text);
  const std::lock_guard lock(model_.mu);
  tooltip = wide;
}

}  // namespace

// The tray's state, split between fields several threads use under model.mu and fields only the
// window's thread touches.
struct Win32Tray::impl {
  trayModel model;
  TrayClicks menuOpens;

  // Guarded by model.mu.
  std::wstring tip;
  // Null until SetIcon succeeds; notifyData then leaves NIF_ICON out.
  UniqueIcon icon;
  // Set only while Run's loop is live; addIcon, modifyIcon, Quit and onWindowThread treat null as
  // not running.
  HWND window = nullptr;
  DWORD thread = 0;
  bool ran = false;
  // Kept so a Quit that comes before the window exists still ends Run.
  bool quit = false;
  std::size_t addAttempts = 0;
  TrayIconKeeper keeper{[this] { return addIcon(); }, [this] { return modifyIcon(); }};

  // Used on the window's thread only.
  UINT taskbarCreated = 0;
  HWND tooltipWindow = nullptr;
  UniqueMenu menu;
  // Each built menu and sub-menu handle mapped to its entries in order, so WM_MENUSELECT can find
  // the highlighted entry; cleared on every rebuild.
  std::map<HMENU, std::vector<trayEntry*>> layout;

  // Reads tip, icon and window, so the caller holds the lock. wcsncpy copies at most one less than
  // szTip holds and the zeroed struct ends it, so a 200-character tip keeps its first 127.
  NOTIFYICONDATAW notifyData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconID;
    data.uFlags = NIF_MESSAGE | NIF_TIP | (icon ? NIF_ICON : 0);
    data.uCallbackMessage = kNotifyMessage;
    data.hIcon = icon.get();
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
    return data;
  }

  // The keeper's calls, made with the lock.
  bool addIcon() {
    // No window yet or any more: the keeper sees the add as failed.
    if (window == nullptr) return false;
    // Counted whether or not the add succeeds; AddAttempts reports it.
    ++addAttempts;
    NOTIFYICONDATAW data = notifyData();
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }
  bool modifyIcon() {
    if (window == nullptr) return false;
    NOTIFYICONDATAW data = notifyData();
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  // Runs the retry timer while the keeper waits for a failed add to be
  // tried again; on the window's thread, with the lock.
  void updateRetryTimer() {
    if (keeper.RetryPending())
      SetTimer(window, kRetryTimerID, static_cast<UINT>(kTrayIconRetryInterval.count()), nullptr);
    else
      KillTimer(window, kRetryTimerID);
  }

  // Runs `call` on the window's thread and waits for it.
  void onWindowThread(std::function<void()> call) {
    // The lock is released before SendMessageW because the handler on the window's thread takes
    // the same lock. If no window exists the call is not run; `call` stays valid through its
    // address since SendMessageW waits for the handler.
    HWND target = nullptr;
    {
      const std::lock_guard lock(model.mu);
      if (window == nullptr) return;
      if (thread == GetCurrentThreadId())
        target = nullptr;
      else
        target = window;
    }
    if (target == nullptr) {
      call();
      return;
    }
    SendMessageW(target, kCallMessage, reinterpret_cast<WPARAM>(&call), 0);
  }

  // Called with the lock held; recurses for sub-menus. On failure the partly built menu is
  // destroyed with its UniqueMenu and the error passed up.
  Result<UniqueMenu> buildMenu(const std::vector<trayEntry*>& entries) {
    UniqueMenu built(CreatePopupMenu());
    if (!built) return WindowsCallError("CreatePopupMenu", GetLastError());
    for (trayEntry* entry : entries) {
      const UINT greyed = entry->disabled ? MF_GRAYED : 0;
      BOOL appended = FALSE;
      if (entry->separator) {
        appended = AppendMenuW(built.get(), MF_SEPARATOR, 0, nullptr);
      } else if (!entry->subItems.empty()) {
        Result<UniqueMenu> sub = buildMenu(entry->subItems);
        if (!sub) return sub.error();
        // A sub-menu entry takes the sub-menu handle where a command ID would go, so it sends no
        // WM_COMMAND and menuSelected finds it by position.
        appended = AppendMenuW(built.get(), MF_POPUP | MF_STRING | greyed,
                               reinterpret_cast<UINT_PTR>(sub->get()), entry->title.c_str());
        // The menu destroys its sub-menus with itself.
        if (appended) static_cast<void>(sub->release());
      } else {
        appended = AppendMenuW(built.get(), MF_STRING | greyed, entry->id, entry->title.c_str());
      }
      if (!appended) return WindowsCallError("AppendMenuW", GetLastError());
    }
    layout[built.get()] = entries;
    return built;
  }

  // The menu as the entries are now; on the window's thread.
  HMENU rebuildMenu() {
    const std::lock_guard lock(model.mu);
    menu.reset();
    layout.clear();
    Result<UniqueMenu> built = buildMenu(model.top);
    if (!built) return nullptr;
    menu = std::move(*built);
    return menu.get();
  }

  void showMenu() {
    // Pushed even when building then fails and no menu shows.
    menuOpens.Push();
    HMENU shown = rebuildMenu();
    if (shown == nullptr) return;
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its window is
    // in the foreground.
    SetForegroundWindow(window);
    // Blocks in the menu's modal loop until it closes; a chosen command arrives afterwards as
    // WM_COMMAND. The posted WM_NULL makes the window take one more message after the menu closes.
    TrackPopupMenu(shown, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    hideItemTooltip();
  }

  // The ID is index plus one; 0 or past the end is ignored, as are separators, disabled entries
  // and sub-menu parents.
  void click(UINT id) {
    const std::lock_guard lock(model.mu);
    if (id == 0 || id > model.all.size()) return;
    trayEntry& entry = *model.all[id - 1];
    if (entry.separator || entry.disabled || !entry.subItems.empty()) return;
    entry.clicks.Push();
  }

  // The same window and ID name the single tool in every tooltip message; tracking with absolute
  // positions means it shows only when activated, where TTM_TRACKPOSITION puts it.
  TOOLINFOW toolInfo(wchar_t* text) const {
    TOOLINFOW info{};
    info.cbSize = TTTOOLINFOW_V1_SIZE;
    info.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    info.hwnd = window;
    info.uId = kItemTooltipID;
    info.lpszText = text;
    return info;
  }

  // The window made here is destroyed by Run's UniqueWindow when Run returns.
  void createItemTooltip() {
    INITCOMMONCONTROLSEX controls{.dwSize = sizeof(INITCOMMONCONTROLSEX),
                                  .dwICC = ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    tooltipWindow = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                    WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    // Without it the menu works the same, only without entry tooltips.
    if (tooltipWindow == nullptr) return;
    // The tool starts with empty text; menuSelected sets the real text at each highlight.
    wchar_t empty[] = L"";
    TOOLINFOW info = toolInfo(empty);
    SendMessageW(tooltipWindow, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    SendMessageW(tooltipWindow, TTM_SETMAXTIPWIDTH, 0, 400);
  }

  void hideItemTooltip() {
    if (tooltipWindow == nullptr) return;
    wchar_t empty[] = L"";
    TOOLINFOW info = toolInfo(empty);
    SendMessageW(tooltipWindow, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&info));
  }

  // WM_MENUSELECT: the tooltip of the highlighted entry beside it.
  void menuSelected(UINT item, UINT flags, HMENU selectedMenu) {
    if (tooltipWindow == nullptr) return;
    // WM_MENUSELECT with flags 0xFFFF and no menu reports the menu closing.
    if (flags == 0xFFFF && selectedMenu == nullptr) {
      hideItemTooltip();
      return;
    }
    const auto found = layout.find(selectedMenu);
    if (found == layout.end()) {
      hideItemTooltip();
      return;
    }
    // Entries that open a sub-menu are named by their position, the others
    // by their command ID.
    const std::vector<trayEntry*>& entries = found->second;
    // Starts at the entry count, meaning no entry found.
    std::size_t position = entries.size();
    if ((flags & MF_POPUP) != 0) {
      // For a sub-menu entry the item is its position: the third entry gives 2.
      position = item;
    } else {
      // Commands are found by ID among non-separator entries: ID 5 at index 1 gives position 1.
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i]->separator && entries[i]->id == item) position = i;
    }
    std::wstring text;
    if (position < entries.size()) {
      // Only the tooltip needs the lock, since other threads change it; layout belongs to the
      // window's thread.
      const std::lock_guard lock(model.mu);
      text = entries[position]->tooltip;
    }
    RECT rect{};
    // The entries were appended in order, so an entry's index is also its menu position; no text
    // or no rectangle hides the tooltip.
    if (text.empty() ||
        !GetMenuItemRect(nullptr, selectedMenu, static_cast<UINT>(position), &rect)) {
      hideItemTooltip();
      return;
    }
    TOOLINFOW info = toolInfo(text.data());
    SendMessageW(tooltipWindow, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
    // 4 pixels right of the entry.
    SendMessageW(tooltipWindow, TTM_TRACKPOSITION, 0, MAKELPARAM(rect.right + 4, rect.top));
    SendMessageW(tooltipWindow, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&info));
    // Right of the entry, or left of it when that leaves the screen (as it
    // does for a menu opened from a taskbar at the bottom right). The
    // tooltip has its size once it shows.
    RECT shown{};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // With the entry's right edge at 1900, a 300-pixel tooltip and a work area ending at 1920,
    // 1900 + 4 + 300 passes 1920, so it moves to the entry's left edge minus 304.
    if (GetWindowRect(tooltipWindow, &shown) &&
        GetMonitorInfoW(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &monitor) &&
        rect.right + 4 + (shown.right - shown.left) > monitor.rcWork.right)
      SendMessageW(tooltipWindow, TTM_TRACKPOSITION, 0,
                   MAKELPARAM(rect.left - (shown.right - shown.left) - 4, rect.top));
  }

  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kNotifyMessage:
        // Either button's release, or WM_CONTEXTMENU, opens the menu.
        switch (LOWORD(lParam)) {
          case WM_LBUTTONUP:
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            showMenu();
            break;
          default:
            break;
        }
        return 0;
      case WM_COMMAND:
        // A high word of 0 marks a menu command; any other command is ignored.
        if (HIWORD(wParam) == 0) click(LOWORD(wParam));
        return 0;
      case WM_MENUSELECT:
        menuSelected(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HMENU>(lParam));
        return 0;
      case WM_EXITMENULOOP:
        hideItemTooltip();
        return 0;
      case kCallMessage:
        (*reinterpret_cast<std::function<void()>*>(wParam))();
        return 0;
      case kQuitMessage:
        // Closes an open menu so TrackPopupMenu returns and the loop can reach WM_QUIT.
        EndMenu();
        PostQuitMessage(0);
        return 0;
      case WM_TIMER:
        if (wParam == kRetryTimerID) {
          const std::lock_guard lock(model.mu);
          // Under the lock because the keeper calls addIcon and modifyIcon.
          keeper.RetryDue();
          updateRetryTimer();
        }
        return 0;
      default:
        // The non-zero check keeps WM_NULL, message 0, from counting as a taskbar re-creation when
        // registration failed.
        if (message == taskbarCreated && taskbarCreated != 0) {
          // Explorer started again: its notification area is new and
          // empty.
          const std::lock_guard lock(model.mu);
          keeper.TaskbarCreated();
          updateRetryTimer();
          return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // WM_NCCREATE comes first and stores the impl passed to CreateWindowExW. Until Run sets window
  // after creation, and again after Run clears it, messages go to DefWindowProcW.
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr || self->window != hwnd)
      return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
  }
};

Win32Tray::Win32Tray() : impl_(std::make_unique<impl>()) {}

Win32Tray::~Win32Tray() = default;

Result<void> Win32Tray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  impl& self = *impl_;
  {
    const std::lock_guard lock(self.model.mu);
    // A second Run is refused.
    if (self.ran) return Errorf("running the tray: %w", WindowsError(kErrorInvalidParameter));
    self.ran = true;
  }
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = impl::windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  // One class serves every tray of the process.
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return WindowsCallError("registering the tray window class", GetLastError());

  self.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window: Explorer announces a new taskbar by a
  // broadcast, which reaches top-level windows only, never message-only
  // ones. Never shown, and kept out of the task switcher should anything
  // show it.
  HWND created = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Talvane", WS_POPUP, 0, 0, 0, 0,
                                 nullptr, nullptr, instance, &self);
  if (created == nullptr) return WindowsCallError("creating the tray window", GetLastError());
  UniqueWindow window(created);
  // An elevated tray would otherwise not hear the announcement from
  // Explorer, which runs at a lower integrity level. Without it only that
  // case is lost.
  ChangeWindowMessageFilterEx(created, self.taskbarCreated, MSGFLT_ALLOW, nullptr);
  {
    const std::lock_guard lock(self.model.mu);
    // From here handle serves this window's messages, and other threads can reach it.
    self.window = created;
    self.thread = GetCurrentThreadId();
    // Quit may have come before there was a window to post it to.
    if (self.quit) PostQuitMessage(0);
  }
  self.createItemTooltip();
  // Declared after the window so it is destroyed first when Run returns.
  const UniqueWindow tooltipWindow(self.tooltipWindow);

  // Runs before the keeper starts, so an icon and tooltip set here go into the first add.
  if (onReady) onReady();
  {
    const std::lock_guard lock(self.model.mu);
    // Under the lock because Start may call addIcon.
    self.keeper.Start();
    self.updateRetryTimer();
  }

  MSG message{};
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  {
    const std::lock_guard lock(self.model.mu);
    KillTimer(self.window, kRetryTimerID);
    // The icon is deleted only when the keeper reports it as added.
    if (self.keeper.Stop()) {
      NOTIFYICONDATAW data = self.notifyData();
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    // From here Quit, Menu and Window see the tray as not running; the window itself is destroyed
    // when Run returns.
    self.window = nullptr;
    self.model.ended = true;
    // Every entry, shown or cleared, gets no more clicks; entries added later start ended through
    // model.ended.
    for (const std::unique_ptr<trayEntry>& entry : self.model.all)
      entry->endClicks();
    self.menuOpens.End();
  }
  // Window-thread state, released without the lock.
  self.menu.reset();
  self.layout.clear();
  self.tooltipWindow = nullptr;
  if (onExit) onExit();
  return {};
}

// Parsed before locking; on failure the previous icon stays. Changed tells the keeper the icon's
// data differs.
Result<void> Win32Tray::SetIcon(std::span<const std::uint8_t> ico) {
  Result<UniqueIcon> icon = iconFromIco(ico);
  if (!icon) return icon.error();
  const std::lock_guard lock(impl_->model.mu);
  impl_->icon = std::move(*icon);
  impl_->keeper.Changed();
  return {};
}

// Converted before locking so the lock covers only the update and the keeper's notice.
void Win32Tray::SetTooltip(std::string_view tooltip) {
  const std::wstring wide = WideFromUtf8(tooltip);
  const std::lock_guard lock(impl_->model.mu);
  impl_->tip = wide;
  impl_->keeper.Changed();
}

// Any thread may add; the entry shows at the next opening of the menu.
TrayItem& Win32Tray::AddItem(std::string_view title, std::string_view tooltip) {
  return impl_->model.add(nullptr, false, title, tooltip);
}

void Win32Tray::AddSeparator() {
  impl_->model.add(nullptr, true, "", "");
}

void Win32Tray::ClearMenu() {
  const std::lock_guard lock(impl_->model.mu);
  // The entries stay (their command IDs with them) for whoever holds them;
  // a command of a cleared one that the open menu still sends is dropped.
  for (const std::unique_ptr<trayEntry>& entry : impl_->model.all)
    entry->endClicks();
  // Only the top level is emptied; sub-item lists stay with their entries.
  impl_->model.top.clear();
}

TrayClicks& Win32Tray::MenuOpens() {
  return impl_->menuOpens;
}

// A second Quit does nothing; before Run the flag alone ends the loop once Run starts.
void Win32Tray::Quit() {
  const std::lock_guard lock(impl_->model.mu);
  if (impl_->quit) return;
  impl_->quit = true;
  if (impl_->window != nullptr) PostMessageW(impl_->window, kQuitMessage, 0, 0);
}

HWND Win32Tray::Window() const {
  const std::lock_guard lock(impl_->model.mu);
  return impl_->window;
}

HMENU Win32Tray::Menu() {
  HMENU menu = nullptr;
  // `menu` is captured by reference, which holds because onWindowThread waits for the call.
  impl_->onWindowThread([this, &menu] { menu = impl_->rebuildMenu(); });
  return menu;
}

std::size_t Win32Tray::AddAttempts() const {
  const std::lock_guard lock(impl_->model.mu);
  return impl_->addAttempts;
}

bool Win32Tray::IconAdded() const {
  const std::lock_guard lock(impl_->model.mu);
  return impl_->keeper.Added();
}

// Items not made by this file give 0, which no entry has.
UINT Win32Tray::CommandID(const TrayItem& item) {
  const auto* entry = dynamic_cast<const trayEntry*>(&item);
  return entry != nullptr ? entry->id : 0;
}

}  // namespace tvn::windows
