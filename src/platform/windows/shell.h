// The Windows shell running a target the way a user's double click would:
// a URL opens in the default browser, and this executable starts elevated
// through the elevation prompt.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tvn::windows {

enum class ShellVerb {
  kOpen,   // "open": the target's default handler
  kRunAs,  // "runas": the program elevated, after the elevation prompt
};

// The verb as the shell names it: "open" or "runas".
std::string_view ShellVerbName(ShellVerb verb);

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs `target` (a URL or a program's path; UTF-8) with `verb` and
  // `parameters` (none when empty), no working directory and the normal
  // window state, without waiting for what it starts. A declined elevation
  // prompt fails with WindowsError(kErrorCancelled); other failures keep
  // their Windows code, or carry none when the shell gave none.
  virtual Result<void> Execute(ShellVerb verb, std::string_view target,
                               std::string_view parameters) = 0;
};

}  // namespace tvn::windows
