// The Windows shell through ShellExecuteExW (shell32).
#pragma once

#include "platform/windows/shell.h"

namespace tvn::windows {

class Win32Shell : public Shell {
 public:
  Win32Shell() = default;

  // ShellExecuteExW, waiting only until the shell has handed the target
  // over (the calling thread may end right after) and returning failures
  // instead of showing them in a message box. The thread's COM apartment,
  // which shell extensions need, is set up for the call when the thread has
  // none.
  Result<void> Execute(ShellVerb verb, std::string_view target,
                       std::string_view parameters) override;
};

}  // namespace tvn::windows
