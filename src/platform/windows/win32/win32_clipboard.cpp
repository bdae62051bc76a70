#include "platform/windows/win32/win32_clipboard.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

std::uint32_t LastError() {
  return static_cast<std::uint32_t>(GetLastError());
}

void ZeroWide(std::wstring& text) {
  SecureZeroMemory(text.data(), text.capacity() * sizeof(wchar_t));
  text.clear();
}

// A global memory block that is zeroed and freed unless it was handed
// over: it may hold part of a Mesh Token on any way out.
class GlobalBlock {
 public:
  explicit GlobalBlock(HGLOBAL block) : block_(block) {}
  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  ~GlobalBlock() {
    if (block_ == nullptr) return;
    if (void* const memory = GlobalLock(block_); memory != nullptr) {
      SecureZeroMemory(memory, GlobalSize(block_));
      GlobalUnlock(block_);
    }
    GlobalFree(block_);
  }
  HGLOBAL get() const { return block_; }
  // The clipboard owns the block now.
  void Release() { block_ = nullptr; }

 private:
  HGLOBAL block_;
};

// A locked global block, unlocked when it goes.
class GlobalLockGuard {
 public:
  GlobalLockGuard(HGLOBAL block, void* memory) : block_(block), memory_(memory) {}
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
  // GlobalUnlock gives 0 both when the lock count reaches zero and on
  // failure; there is nothing to do about either.
  ~GlobalLockGuard() { GlobalUnlock(block_); }
  void* get() const { return memory_; }

 private:
  HGLOBAL block_;
  void* memory_;
};

// The open clipboard, closed when it goes.
class OpenedClipboard {
 public:
  OpenedClipboard() = default;
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  ~OpenedClipboard() { CloseClipboard(); }
};

// Writes the text, terminator included, into the block.
Result<void> FillBlock(HGLOBAL block, const std::wstring& wide) {
  void* const memory = GlobalLock(block);
  if (memory == nullptr) return ClipboardStepError(ClipboardStep::kLock, LastError());
  const GlobalLockGuard locked(block, memory);
  const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);
  SIZE_T written = 0;
  // Through the process-memory call, which says how much it wrote, rather
  // than a plain copy into memory the system handed out.
  if (!WriteProcessMemory(GetCurrentProcess(), locked.get(), wide.c_str(), bytes, &written))
    return ClipboardStepError(ClipboardStep::kCopy, LastError());
  if (written != bytes) return ClipboardIncompleteCopyError();
  return {};
}

// Puts one of a secret's registered formats on the open clipboard, holding
// the DWORD 0 ("no" for history and cloud; any data for the exclusion).
Result<void> PutSecretMark(std::string_view name) {
  const std::wstring wide = WideFromUtf8(name);
  const UINT format = RegisterClipboardFormatW(wide.c_str());
  if (format == 0) return ClipboardStepError(ClipboardStep::kExclude, LastError());
  GlobalBlock block(GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD)));
  if (block.get() == nullptr) return ClipboardStepError(ClipboardStep::kExclude, LastError());
  void* const memory = GlobalLock(block.get());
  if (memory == nullptr) return ClipboardStepError(ClipboardStep::kExclude, LastError());
  const DWORD no = 0;
  std::memcpy(memory, &no, sizeof no);
  GlobalUnlock(block.get());
  if (SetClipboardData(format, block.get()) == nullptr)
    return ClipboardStepError(ClipboardStep::kExclude, LastError());
  block.Release();
  return {};
}

Result<void> PutBlock(GlobalBlock& block, ClipboardText kind) {
  if (!OpenClipboard(nullptr)) return ClipboardStepError(ClipboardStep::kOpen, LastError());
  const OpenedClipboard opened;
  if (!EmptyClipboard()) return ClipboardStepError(ClipboardStep::kEmpty, LastError());
  if (kind == ClipboardText::kSecret) {
    for (const std::string_view name : kClipboardSecretFormats)
      if (Result<void> marked = PutSecretMark(name); !marked) return marked;
  }
  if (SetClipboardData(kClipboardUnicodeText, block.get()) == nullptr)
    return ClipboardStepError(ClipboardStep::kStore, LastError());
  block.Release();
  return {};
}

}  // namespace

Result<void> Win32Clipboard::SetText(std::string_view text, ClipboardText kind) {
  if (text.find('\0') != std::string_view::npos) return ClipboardTextError();
  std::wstring wide = WideFromUtf8(text);
  const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);
  GlobalBlock block(GlobalAlloc(GMEM_MOVEABLE, bytes));
  if (block.get() == nullptr) {
    const std::uint32_t code = LastError();
    ZeroWide(wide);
    return ClipboardStepError(ClipboardStep::kAllocate, code);
  }
  Result<void> filled = FillBlock(block.get(), wide);
  ZeroWide(wide);
  if (!filled) return filled;
  return PutBlock(block, kind);
}

Result<std::string> Win32Clipboard::ReadText() {
  if (!OpenClipboard(nullptr)) return Errorf("OpenClipboard: %w", WindowsError(LastError()));
  const OpenedClipboard opened;
  if (!IsClipboardFormatAvailable(kClipboardUnicodeText))
    return Errorf("no text on the clipboard: %w", WindowsError(kErrorNotFound));
  const HANDLE data = GetClipboardData(kClipboardUnicodeText);
  if (data == nullptr) return Errorf("GetClipboardData: %w", WindowsError(LastError()));
  const auto* const memory = static_cast<const wchar_t*>(GlobalLock(data));
  if (memory == nullptr) return Errorf("GlobalLock: %w", WindowsError(LastError()));
  const GlobalLockGuard locked(data, const_cast<wchar_t*>(memory));
  const std::size_t units = GlobalSize(data) / sizeof(wchar_t);
  const std::wstring_view all(memory, units);
  return Utf8FromWide(all.substr(0, all.find(L'\0')));
}

}  // namespace tvn::windows
