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

// Whether the text may outlive the clipboard. A secret (a Mesh Token) is
// stored with the registered formats Windows reads to leave content out of
// clipboard history and cloud clipboard, put in the same clipboard session
// as the text so that no monitor sees the text without them.
enum class ClipboardText { kPlain, kSecret };

// The registered formats that mark a secret, and the DWORD each holds.
inline constexpr std::string_view kClipboardExcludeFromMonitoring =
    "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view kClipboardCanIncludeInHistory = "CanIncludeInClipboardHistory";
inline constexpr std::string_view kClipboardCanUploadToCloud = "CanUploadToCloudClipboard";
inline constexpr std::string_view kClipboardSecretFormats[] = {
    kClipboardExcludeFromMonitoring, kClipboardCanIncludeInHistory, kClipboardCanUploadToCloud};

// The steps of putting text on the clipboard, in the order they run; each
// names its failure ("allocating clipboard memory: ..." or, when the call
// left no error code, "allocating clipboard memory failed").
enum class ClipboardStep {
  kAllocate,  // GlobalAlloc(GMEM_MOVEABLE): "allocating clipboard memory"
  kLock,      // GlobalLock: "locking clipboard memory"
  kCopy,      // WriteProcessMemory into the block: "copying clipboard text: ..."
  kOpen,      // OpenClipboard without an owner window: "opening the Windows clipboard"
  kEmpty,     // EmptyClipboard: "emptying the Windows clipboard"
  kExclude,   // RegisterClipboardFormat and SetClipboardData of a secret's
              // formats: "marking clipboard text as private"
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
  // Replaces the clipboard's content with `text` (UTF-8) as Unicode text,
  // a secret with the formats that keep it out of history and the cloud
  // (set before the text: a secret whose marks fail is not stored). A text
  // holding a zero character fails before the clipboard is touched
  // (WindowsError(87)). The memory block is zeroed and freed on every
  // failure before the clipboard takes it, and the clipboard is closed on
  // every way out once opened. Copies of the text made on the way are
  // zeroed: it may be a Mesh Token.
  virtual Result<void> SetText(std::string_view text, ClipboardText kind) = 0;
  // The clipboard's Unicode text as UTF-8; a clipboard without text gives
  // WindowsError(kErrorNotFound).
  virtual Result<std::string> ReadText() = 0;
};

}  // namespace tvn::windows
