#include "platform/windows/sim/sim_clipboard.h"

#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimClipboard::FailNext(ClipboardStep step, std::uint32_t code) {
  const std::lock_guard lock(mu_);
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

Result<void> SimClipboard::SetText(std::string_view text) {
  const std::lock_guard lock(mu_);
  if (text.find('\0') != std::string_view::npos) return ClipboardTextError();
  std::optional<std::pair<ClipboardStep, std::uint32_t>> failure = std::exchange(failure_, {});
  const auto fails = [&](ClipboardStep step) { return failure && failure->first == step; };
  for (const ClipboardStep step :
       {ClipboardStep::kAllocate, ClipboardStep::kLock, ClipboardStep::kCopy}) {
    if (fails(step)) return ClipboardStepError(step, failure->second);
  }
  if (held_) return ClipboardStepError(ClipboardStep::kOpen, kErrorAccessDenied);
  if (fails(ClipboardStep::kOpen)) return ClipboardStepError(ClipboardStep::kOpen, failure->second);
  if (fails(ClipboardStep::kEmpty))
    return ClipboardStepError(ClipboardStep::kEmpty, failure->second);
  // Emptied: whatever happens next, the old content is gone.
  if (text_) SecureZero(*text_);
  text_.reset();
  if (fails(ClipboardStep::kStore))
    return ClipboardStepError(ClipboardStep::kStore, failure->second);
  text_ = std::string(text);
  ++stored_;
  return {};
}

Result<std::string> SimClipboard::ReadText() {
  const std::lock_guard lock(mu_);
  if (held_) return Errorf("OpenClipboard: %w", WindowsError(kErrorAccessDenied));
  if (!text_) return Errorf("no text on the clipboard: %w", WindowsError(kErrorNotFound));
  return *text_;
}

}  // namespace tvn::windows
