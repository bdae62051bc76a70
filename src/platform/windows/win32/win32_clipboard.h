// The clipboard of this process's window station, through user32.
#pragma once

#include "platform/windows/clipboard.h"

namespace tvn::windows {

class Win32Clipboard : public Clipboard {
 public:
  Win32Clipboard() = default;

  // The steps of ClipboardStep, in order. The block is prepared before the
  // clipboard is opened, so that the clipboard, which other programs wait
  // for, is held only for emptying it and handing it the block (and a
  // secret's marks).
  Result<void> SetText(std::string_view text, ClipboardText kind) override;
  // OpenClipboard, GetClipboardData(CF_UNICODETEXT), GlobalLock: the text
  // up to its terminating zero (or the block's end), as UTF-8.
  Result<std::string> ReadText() override;
};

}  // namespace tvn::windows
