// Who a process is: whether a token is elevated and which session a process
// runs in. Used to decide whether a caller may act on this machine and
// whether a client belongs to the user at the console.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tvn::windows {

// A process id as Windows numbers them.
using ProcessId = std::uint32_t;
// A Remote Desktop Services session id.
using SessionId = std::uint32_t;

// What WTSGetActiveConsoleSessionId returns when no session is attached to
// the physical console (for a moment while sessions switch).
inline constexpr SessionId kNoConsoleSession = 0xFFFFFFFF;

class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  // Whether this process's own token is elevated.
  virtual Result<bool> IsElevated() = 0;
  // The session attached to the physical console, or kNoConsoleSession.
  virtual SessionId ActiveConsoleSessionId() = 0;
  // The session `pid` runs in; an unknown process gives WindowsError(87).
  virtual Result<SessionId> SessionOfProcess(ProcessId pid) = 0;
  // Whether the token of process `pid` is elevated; an unknown process gives
  // WindowsError(87), one this process may not query WindowsError(5).
  virtual Result<bool> IsProcessElevated(ProcessId pid) = 0;
};

}  // namespace tvn::windows
