/*
 * Builds the error of one failed Windows step, wording a zero code as a plain step failure instead
 * of a system message.
 */
#include "platform/windows/windows_call_error.h"

#include <string>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

Error WindowsCallError(std::string_view step, std::uint32_t code) {
  if (code == 0) return Error::New(std::string(step) + " failed");
  return Errorf("%s: %w", step, WindowsError(code));
}

}  // namespace tvn::windows
