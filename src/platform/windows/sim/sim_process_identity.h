// A simulated machine's processes: a table of process id → session and
// elevation that the test sets, this process's own identity and the session
// at the console.
#pragma once

#include <map>
#include <mutex>

#include "platform/windows/process_identity.h"

namespace tvn::windows {

struct SimProcess {
  SessionId session = 1;
  bool elevated = false;
};

class SimProcessIdentity : public ProcessIdentity {
 public:
  // Own process not elevated, console session 1, no other processes.
  SimProcessIdentity() = default;

  // --- What tests change.
  void SetOwnElevated(bool elevated);
  void SetActiveConsoleSession(SessionId session);
  // Adds or replaces process `pid`.
  void SetProcess(ProcessId pid, SimProcess process);
  // The process ends: its id becomes unknown.
  void RemoveProcess(ProcessId pid);
  // Process `pid` exists but this process may not open it: queries of its
  // token give WindowsError(5), as for a protected process.
  void DenyAccess(ProcessId pid);

  Result<bool> IsElevated() override;
  SessionId ActiveConsoleSessionId() override;
  Result<SessionId> SessionOfProcess(ProcessId pid) override;
  Result<bool> IsProcessElevated(ProcessId pid) override;

 private:
  struct Entry {
    SimProcess process;
    bool denied = false;
  };

  Result<Entry> Find(ProcessId pid) const;

  mutable std::mutex mu_;
  bool own_elevated_ = false;
  SessionId console_session_ = 1;
  std::map<ProcessId, Entry> processes_;
};

}  // namespace tvn::windows
