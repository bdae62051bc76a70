/*
 * Holds a test-set interface list behind a mutex and returns a copy from List. A code given to
 * FailNext makes only the following List fail; later calls return the stored list again.
 */
#include "platform/windows/sim/sim_network_interfaces.h"

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

void SimNetworkInterfaces::Set(std::vector<NetworkInterface> interfaces) {
  const std::lock_guard lock(mu_);
  interfaces_ = std::move(interfaces);
}

void SimNetworkInterfaces::FailNext(std::uint32_t code) {
  const std::lock_guard lock(mu_);
  failure_ = code;
}

Result<std::vector<NetworkInterface>> SimNetworkInterfaces::List() {
  const std::lock_guard lock(mu_);
  if (failure_) {
    const std::uint32_t code = *failure_;
    // Cleared before returning, so the injected failure hits one call and the next List succeeds.
    failure_.reset();
    return Errorf("GetAdaptersAddresses: %w", WindowsError(code));
  }
  return interfaces_;
}

}  // namespace tvn::windows
