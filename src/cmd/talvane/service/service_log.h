// The controller service's log: one file in the state directory that every
// line of the controller goes to, stamped in UTC.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tvn::program {

inline constexpr std::string_view kWindowsServiceLogName = "controller.log";

// The log file's path under the state root `root`.
std::string windowsServiceLogPath(std::string_view root);
// The log of the tunnel service of `tunnel` ("tvn-0123456789.log"): one
// file per tunnel, since each tunnel runs in a process of its own.
std::string windowsTunnelLogPath(std::string_view root, std::string_view tunnel);

// Opens the log file under `root` for appending (created when missing,
// readable and writable by its owner only; rotated at
// kWindowsLogRotateBytes, service_log_rotation.h) and makes the process
// logger write there in UTC. On failure the process logger is left as it was and
// the error reads "opening Windows controller log: %w".
Result<void> configureWindowsServiceLog(std::string_view root);

}  // namespace tvn::program
