// The error of one step of a Windows operation whose call may fail without
// leaving an error code (GetLastError() of 0): such a failure still reads as
// a failure of that step rather than as "the operation completed
// successfully".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// "step: <WindowsError(code)>" carrying `code`, or "step failed" when `code`
// is 0.
Error WindowsCallError(std::string_view step, std::uint32_t code);

}  // namespace tvn::windows
