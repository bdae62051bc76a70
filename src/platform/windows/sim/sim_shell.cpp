/*
 * Runs shell verbs only in memory. Each call is recorded under one lock, then checked in a fixed
 * order: an injected failure, then an embedded NUL, then a pending declined elevation. Only a call
 * that passes all three is added to the started list.
 */
#include "platform/windows/sim/sim_shell.h"

#include <utility>

#include "base/format.h"
#include "platform/windows/windows_call_error.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimShell::DeclineElevations(int count) {
  const std::lock_guard lock(mu_);
  declines_ = count;
}

void SimShell::FailNext(std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failure_ = code;
}

std::vector<ShellCall> SimShell::Calls() const {
  const std::lock_guard lock(mu_);
  return calls_;
}

std::vector<ShellCall> SimShell::Started() const {
  const std::lock_guard lock(mu_);
  return started_;
}

Result<void> SimShell::Execute(ShellVerb verb, std::string_view target,
                               std::string_view parameters) {
  const std::lock_guard lock(mu_);
  ShellCall call{verb, std::string(target), std::string(parameters)};
  calls_.push_back(call);
  // std::exchange clears the injected code, so it fails exactly this one call. It is tested before
  // the NUL check, so a FailNext code wins even over bad strings.
  if (const std::optional<std::uint32_t> code = std::exchange(failure_, {}))
    return WindowsCallError("ShellExecuteExW", *code);
  // A NUL inside either string is refused as an invalid parameter; the call stays in calls_ but
  // never reaches started_.
  if (target.find('\0') != std::string_view::npos ||
      parameters.find('\0') != std::string_view::npos)
    return Errorf("ShellExecuteExW: %w", WindowsError(kErrorInvalidParameter));
  // Only runas uses up a decline, so open calls leave the count as it is.
  if (verb == ShellVerb::kRunAs && declines_ > 0) {
    --declines_;
    return Errorf("ShellExecuteExW: %w", WindowsError(kErrorCancelled));
  }
  started_.push_back(std::move(call));
  return {};
}

}  // namespace tvn::windows
