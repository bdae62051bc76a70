/*
 * Builds file-operation errors that wrap WindowsError(code) with %w, so the text ends with the
 * system's message and the code stays readable from the error.
 */
#include "platform/windows/file_error.h"

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

Error FileError(std::string_view operation, std::string_view path, std::uint32_t code) {
  return Errorf("%s %s: %w", operation, path, WindowsError(code));
}

Error RenameError(std::string_view from, std::string_view to, std::uint32_t code) {
  return Errorf("rename %s %s: %w", from, to, WindowsError(code));
}

}  // namespace tvn::windows
