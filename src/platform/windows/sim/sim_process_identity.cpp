/*
 * Answers process-identity questions from a table of simulated processes and a few settings, all
 * guarded by one mutex. Tests fill the table with SetProcess and may mark entries denied. Queries
 * go through Find, which returns a copy of the entry taken under the lock. SessionOfProcess
 * ignores the denied flag, while IsProcessElevated honours it.
 */
#include "platform/windows/sim/sim_process_identity.h"

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimProcessIdentity::SetOwnElevated(bool elevated) {
  const std::lock_guard lock(mu_);
  own_elevated_ = elevated;
}

void SimProcessIdentity::SetActiveConsoleSession(SessionId session) {
  const std::lock_guard lock(mu_);
  console_session_ = session;
}

void SimProcessIdentity::SetProcess(ProcessId pid, SimProcess process) {
  const std::lock_guard lock(mu_);
  // A new Entry clears any earlier DenyAccess, so DenyAccess must come after the SetProcess it
  // applies to.
  processes_[pid] = Entry{process, false};
}

void SimProcessIdentity::RemoveProcess(ProcessId pid) {
  const std::lock_guard lock(mu_);
  processes_.erase(pid);
}

void SimProcessIdentity::DenyAccess(ProcessId pid) {
  const std::lock_guard lock(mu_);
  // operator[] on an unknown pid inserts a default entry (session 1, not elevated) marked denied.
  processes_[pid].denied = true;
}

Result<bool> SimProcessIdentity::IsElevated() {
  const std::lock_guard lock(mu_);
  return own_elevated_;
}

SessionId SimProcessIdentity::ActiveConsoleSessionId() {
  const std::lock_guard lock(mu_);
  return console_session_;
}

// Returns a copy so callers use the entry after the lock is released.
Result<SimProcessIdentity::Entry> SimProcessIdentity::Find(ProcessId pid) const {
  const std::lock_guard lock(mu_);
  const auto it = processes_.find(pid);
  // An unknown or removed pid fails with an invalid-parameter error.
  if (it == processes_.end()) return WindowsError(kErrorInvalidParameter);
  return it->second;
}

Result<SessionId> SimProcessIdentity::SessionOfProcess(ProcessId pid) {
  // Windows tells the session of any existing process, even one it would
  // not let this process open.
  Result<Entry> entry = Find(pid);
  if (!entry) return Errorf("ProcessIdToSessionId(%d): %w", pid, entry.error());
  return entry->process.session;
}

Result<bool> SimProcessIdentity::IsProcessElevated(ProcessId pid) {
  Result<Entry> entry = Find(pid);
  if (!entry) return Errorf("OpenProcess(%d): %w", pid, entry.error());
  // The denied flag is checked only after the process is found, so a missing process still reports
  // invalid parameter.
  if (entry->denied) return Errorf("OpenProcess(%d): %w", pid, WindowsError(kErrorAccessDenied));
  return entry->process.elevated;
}

}  // namespace tvn::windows
