// The clipboard of the signed-in user's session, for Unicode text: the tray
// copies machine identifiers, addresses and Mesh Tokens onto it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// Clipboard format of UTF-16 text with a terminating zero.
inline constexpr unsigned kClipboardUnicodeText = 13;  // CF_UNICODETEXT

// The steps of putting text on the clipboard, in the order they run; each
// names its failure ("allocating clipboard memory: ..." or, when the call
// left no error code, "allocating clipboard memory failed").
enum class ClipboardStep {
  kAllocate,  // GlobalAlloc(GMEM_MOVEABLE): "allocating clipboard memory"
  kLock,      // GlobalLock: "locking clipboard memory"
  kCopy,      // WriteProcessMemory into the block: "copying clipboard text: ..."
  kOpen,      // OpenClipboard without an owner window: "opening the Windows clipboard"
  kEmpty,     // EmptyClipboard: "emptying the Windows clipboard"
  kStore,     // SetClipboardData(CF_UNICODETEXT): "storing clipboard text"
};

// The failure of `step` with the code its call left (0 for none), worded the
// same by every implementation.
Error ClipboardStepError(ClipboardStep step, std::uint32_t code);
// A copy into the block that wrote fewer bytes than the text has.
Error ClipboardIncompleteCopyError();
// A text that cannot be Unicode clipboard text (it holds a zero character).
Error ClipboardTextError();

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with `text` (UTF-8) as Unicode text.
  // A text holding a zero character fails before the clipboard is touched
  // (WindowsError(87)). The memory block is freed on every failure before
  // the clipboard takes it, and the clipboard is closed on every way out
  // once opened. Copies of the text made on the way are zeroed: it may be a
  // Mesh Token.
  virtual Result<void> SetText(std::string_view text) = 0;
  // The clipboard's Unicode text as UTF-8; a clipboard without text gives
  // WindowsError(kErrorNotFound).
  virtual Result<std::string> ReadText() = 0;
};

}  // namespace tvn::windows
