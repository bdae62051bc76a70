/*
 * Simulates the Windows clipboard's SetText as a fixed chain of steps: allocate, lock, copy, open,
 * empty, exclude (secret text only) and store. One armed failure, or a clipboard held open, can
 * stop that chain. All state is guarded by mu_. On any stop after allocation, the text block is
 * zeroed and kept in freed_. Once the empty step has passed, the old text is already gone, even if
 * the call then fails.
 */
#include "platform/windows/sim/sim_clipboard.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimClipboard::FailNext(ClipboardStep step, std::uint32_t code) {
  const std::lock_guard lock(mu_);
  // Replaces any failure armed earlier; only one waits at a time.
  failure_ = std::pair(step, code);
}

void SimClipboard::HoldOpen() {
  const std::lock_guard lock(mu_);
  held_ = true;
}

void SimClipboard::Release() {
  const std::lock_guard lock(mu_);
  held_ = false;
}

int SimClipboard::StoredCount() const {
  const std::lock_guard lock(mu_);
  return stored_;
}

std::map<std::string, std::uint32_t> SimClipboard::Formats() const {
  const std::lock_guard lock(mu_);
  return formats_;
}

std::vector<std::string> SimClipboard::FreedBlocks() const {
  const std::lock_guard lock(mu_);
  return freed_;
}

Result<void> SimClipboard::SetText(std::string_view text, ClipboardText kind) {
  const std::lock_guard lock(mu_);
  // Checked before the armed failure is taken, so rejected text leaves that failure for the next
  // call.
  if (text.find('\0') != std::string_view::npos) return ClipboardTextError();
  // The armed failure is consumed by this call even if it names a step the call never reaches.
  // Examples are kExclude for plain text, or any step when an earlier check stops the call first.
  std::optional<std::pair<ClipboardStep, std::uint32_t>> failure = std::exchange(failure_, {});
  const auto fails = [&](ClipboardStep step) { return failure && failure->first == step; };
  // An allocate failure returns before any block exists, so nothing is added to freed_.
  if (fails(ClipboardStep::kAllocate))
    return ClipboardStepError(ClipboardStep::kAllocate, failure->second);
  // The text block, which may be left holding (part of) the text when a
  // later step fails: zeroed before it is freed, and recorded as it was then.
  std::string block;
  // Every failure from lock onward goes through here, so the block is wiped and recorded on each
  // of those paths.
  const auto freeBlock = [&](Error error) -> Result<void> {
    // Zeroed in place, as the real block is: its size stays.
    std::fill(block.begin(), block.end(), '\0');
    // Moved out after zeroing, so freed_ holds only zeros of the block's size at that moment. For
    // a lock failure that size is 0.
    freed_.push_back(std::move(block));
    return error;
  };
  if (fails(ClipboardStep::kLock))
    return freeBlock(ClipboardStepError(ClipboardStep::kLock, failure->second));
  block.assign(text);
  if (fails(ClipboardStep::kCopy))
    return freeBlock(ClipboardStepError(ClipboardStep::kCopy, failure->second));
  // A held clipboard is checked after the copy, so the block already holds the text and is wiped
  // like on any later failure.
  if (held_) return freeBlock(ClipboardStepError(ClipboardStep::kOpen, kErrorAccessDenied));
  if (fails(ClipboardStep::kOpen))
    return freeBlock(ClipboardStepError(ClipboardStep::kOpen, failure->second));
  if (fails(ClipboardStep::kEmpty))
    return freeBlock(ClipboardStepError(ClipboardStep::kEmpty, failure->second));
  // Emptied: whatever happens next, the old content is gone.
  if (text_) SecureZero(*text_);
  // The formats are cleared with the text, so the marks of an earlier secret never stay beside new
  // text.
  text_.reset();
  formats_.clear();
  if (kind == ClipboardText::kSecret) {
    if (fails(ClipboardStep::kExclude))
      return freeBlock(ClipboardStepError(ClipboardStep::kExclude, failure->second));
    // These marks are written before the store step, so a store failure leaves them on the
    // clipboard without any text.
    for (const std::string_view name : kClipboardSecretFormats)
      formats_.emplace(name, 0);
  }
  if (fails(ClipboardStep::kStore))
    return freeBlock(ClipboardStepError(ClipboardStep::kStore, failure->second));
  text_ = std::move(block);
  // Only counted once the text is actually on the clipboard.
  ++stored_;
  return {};
}

Result<std::string> SimClipboard::ReadText() {
  const std::lock_guard lock(mu_);
  // While another window holds the clipboard, reading fails too, but the stored text is kept.
  if (held_) return Errorf("OpenClipboard: %w", WindowsError(kErrorAccessDenied));
  if (!text_) return Errorf("no text on the clipboard: %w", WindowsError(kErrorNotFound));
  return *text_;
}

}  // namespace tvn::windows
