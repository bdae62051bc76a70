// Starting a program through CreateProcessW (kernel32).
#pragma once

#include "platform/windows/process_launcher.h"

namespace tvn::windows {

class Win32ProcessLauncher : public ProcessLauncher {
 public:
  Win32ProcessLauncher() = default;

  // CreateProcessW with the quoted path and `arguments` as the command line,
  // no inherited handles, this process's environment and directory; the
  // process and thread handles are closed at once. kDetached adds
  // DETACHED_PROCESS.
  Result<void> Start(std::string_view path, std::string_view arguments,
                     ProcessConsole console) override;
  // GetSystemDirectoryW and "cmd.exe": never ComSpec or the search path,
  // which the user (or whatever runs as the user) may point elsewhere, and
  // the tray runs it elevated.
  Result<std::string> CommandProcessorPath() override;
};

}  // namespace tvn::windows
