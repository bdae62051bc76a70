// Process identity through the process token and the Remote Desktop
// Services session calls.
#pragma once

#include "platform/windows/process_identity.h"

namespace tvn::windows {

class Win32ProcessIdentity : public ProcessIdentity {
 public:
  Win32ProcessIdentity() = default;

  Result<bool> IsElevated() override;
  SessionId ActiveConsoleSessionId() override;
  Result<SessionId> SessionOfProcess(ProcessId pid) override;
  // Opens the process with the least access that reads its token
  // (PROCESS_QUERY_LIMITED_INFORMATION), so that it works for processes of
  // other users when this one is elevated or a service.
  Result<bool> IsProcessElevated(ProcessId pid) override;
};

}  // namespace tvn::windows
