// Starting a program as a new process of this session, without waiting for
// it: the tray starts a fresh copy of itself to reload its menu.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::windows {

// The console a started process gets.
enum class ProcessConsole {
  // This process's console, if it has one (a console program's default).
  kInherit,
  // None at all (DETACHED_PROCESS): a window program in a console
  // program's clothes, such as the tray, shows no console and outlives
  // whatever console started it.
  kDetached,
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program at `path` (UTF-8) with `arguments` as the rest of its
  // command line (none when empty) and returns once it was created; the new
  // process is not waited for and outlives the caller.
  virtual Result<void> Start(std::string_view path, std::string_view arguments,
                             ProcessConsole console) = 0;
  // The command processor (cmd.exe in the system directory): a command run
  // through it gets a console window of its own that stays open.
  virtual Result<std::string> CommandProcessorPath() = 0;
};

}  // namespace tvn::windows
