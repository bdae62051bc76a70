// The wording of failed file operations, shared by the real and the simulated
// file systems so that both describe a failure with the same text: the
// operation, the Windows path and the system's message, carrying the code.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// "<operation> <path>: <message>", e.g. "create C:\x\y.tmp: The file exists."
Error FileError(std::string_view operation, std::string_view path, std::uint32_t code);

// "rename <from> <to>: <message>".
Error RenameError(std::string_view from, std::string_view to, std::uint32_t code);

}  // namespace tvn::windows
