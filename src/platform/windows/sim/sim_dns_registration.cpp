/*
 * Simulates turning off DNS registration per interface: all state is kept under mu_, turned-off
 * interfaces are remembered by their GuidKeyName, and a failure armed by FailNext is used up by
 * the next DisableRegistration before the elevation check.
 */
#include "platform/windows/sim/sim_dns_registration.h"

#include <utility>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimDnsRegistration::SetElevated(bool elevated) {
  const std::lock_guard lock(mu_);
  elevated_ = elevated;
}

void SimDnsRegistration::FailNext(std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failure_ = code;
}

bool SimDnsRegistration::RegistersInDns(const Guid& interfaceGuid) const {
  const std::lock_guard lock(mu_);
  return !disabled_.contains(GuidKeyName(interfaceGuid));
}

Result<void> SimDnsRegistration::DisableRegistration(const Guid& interfaceGuid) {
  const std::lock_guard lock(mu_);
  const std::string key = GuidKeyName(interfaceGuid);
  if (failure_) {
    // std::exchange clears the armed failure, so only one call fails and nothing is recorded.
    const std::uint32_t code = *std::exchange(failure_, std::nullopt);
    return Errorf("RegCreateKeyExW(%q): %w", key, WindowsError(code));
  }
  // A caller that is not elevated gets access denied (5), and the interface keeps registering.
  if (!elevated_) return Errorf("RegCreateKeyExW(%q): %w", key, WindowsError(kErrorAccessDenied));
  disabled_.insert(key);
  return {};
}

}  // namespace tvn::windows
