// Starting a program as a new process of this session, without waiting for
// it: the tray starts a fresh copy of itself to reload its menu.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tvn::windows {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program at `path` (UTF-8) with `arguments` as the rest of its
  // command line (none when empty) and returns once it was created; the new
  // process is not waited for and outlives the caller.
  virtual Result<void> Start(std::string_view path, std::string_view arguments) = 0;
};

}  // namespace tvn::windows
