/*
 * Turns each clipboard step's failure, and the two failures that come before or around the Windows
 * calls, into the errors that every Clipboard implementation words the same way.
 */
#include "platform/windows/clipboard.h"

#include "base/format.h"
#include "platform/windows/windows_call_error.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

// Each named step maps to its own wording. For most steps, WindowsCallError combines that wording
// with the code the failed call left.
Error ClipboardStepError(ClipboardStep step, std::uint32_t code) {
  switch (step) {
    case ClipboardStep::kAllocate:
      return WindowsCallError("allocating clipboard memory", code);
    case ClipboardStep::kLock:
      return WindowsCallError("locking clipboard memory", code);
    case ClipboardStep::kCopy:
      // The copy step wraps WindowsError(code) directly instead of going through WindowsCallError,
      // so its text is always the step's wording followed by the code's error.
      return Errorf("copying clipboard text: %w", WindowsError(code));
    case ClipboardStep::kOpen:
      return WindowsCallError("opening the Windows clipboard", code);
    case ClipboardStep::kEmpty:
      return WindowsCallError("emptying the Windows clipboard", code);
    case ClipboardStep::kExclude:
      return WindowsCallError("marking clipboard text as private", code);
    case ClipboardStep::kStore:
      return WindowsCallError("storing clipboard text", code);
  }
  // Reached only for a value outside the named steps, such as an integer cast to ClipboardStep.
  return WindowsCallError("clipboard", code);
}

Error ClipboardIncompleteCopyError() {
  return Error::New("copying clipboard text wrote an incomplete value");
}

Error ClipboardTextError() {
  // The refusal carries the invalid-parameter code, so callers can test Code() for it, as the
  // shared behaviour test does.
  return Errorf("clipboard text holds a zero character: %w", WindowsError(kErrorInvalidParameter));
}

}  // namespace tvn::windows
