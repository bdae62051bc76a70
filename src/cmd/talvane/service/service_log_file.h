// The operating system's side of the controller's log file.
#pragma once

#include <string>

#include "base/error.h"

namespace tvn::program {

// What separates the state root from the log's name on this system.
#ifdef _WIN32
inline constexpr char kLogPathSeparator = '\\';
#else
inline constexpr char kLogPathSeparator = '/';
#endif

// Creates the file at `path` when it is missing, readable and writable by
// its owner only; an existing file is left as it is. On Windows the file
// takes the access list of the state directory, which already admits only
// SYSTEM and the Administrators, so there is nothing to do there.
Result<void> createPrivateLogFile(const std::string& path);

}  // namespace tvn::program
