// Starting a program through CreateProcessW (kernel32).
#pragma once

#include "platform/windows/process_launcher.h"

namespace tvn::windows {

class Win32ProcessLauncher : public ProcessLauncher {
 public:
  Win32ProcessLauncher() = default;

  // CreateProcessW with the quoted path and `arguments` as the command line,
  // no inherited handles, this process's environment and directory; the
  // process and thread handles are closed at once.
  Result<void> Start(std::string_view path, std::string_view arguments) override;
};

}  // namespace tvn::windows
