/*
 * Simulates per-interface IP configuration. SimIPState keeps one Interface record per LUID in a
 * map guarded by mu_. Each change made by SimIPConfiguration locks mu_, then passes through
 * Changing (an injected failure first, then whether the interface exists), then validates its
 * input, and only then mutates, so a refused call adds no prefix and sets no MTU. The readers also
 * lock and go through FindLocked, which gives empty results or nullopt for unknown LUIDs.
 */
#include "platform/windows/sim/sim_ip_configuration.h"

#include <algorithm>
#include <set>
#include <span>

#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The smallest MTU Windows accepts on an IPv4 interface.
constexpr std::uint32_t kMinimumMTU = 576;

// An empty span counts as all valid.
bool AllValid(std::span<const IPPrefix> prefixes) {
  return std::all_of(prefixes.begin(), prefixes.end(),
                     [](const IPPrefix& prefix) { return prefix.IsValid(); });
}

// Appends each prefix the list does not hold yet, in the order given. A
// tunnel adds thousands of routes at once, so membership is looked up in a
// set rather than by scanning the list for each one.
void AddMissing(std::vector<IPPrefix>& list, std::span<const IPPrefix> prefixes, bool masked) {
  // Seeded with the entries already held, so both existing prefixes and repeats within `prefixes`
  // are skipped; this needs IPPrefix to be ordered.
  std::set<IPPrefix> present(list.begin(), list.end());
  for (const IPPrefix& given : prefixes) {
    const IPPrefix prefix = masked ? given.Masked() : given;
    if (present.insert(prefix).second) list.push_back(prefix);
  }
}

}  // namespace

// The caller holds mu_. With a driver, a LUID whose adapter is gone gives nullptr even while its
// old record still sits in interfaces_.
const SimIPState::Interface* SimIPState::FindLocked(NetLuid luid) const {
  if (driver_ && !driver_->HasLuid(luid)) return nullptr;
  const auto found = interfaces_.find(luid.value);
  return found == interfaces_.end() ? nullptr : &found->second;
}

std::vector<IPPrefix> SimIPState::Addresses(NetLuid luid) const {
  const std::lock_guard lock(mu_);
  const Interface* found = FindLocked(luid);
  // Returns a copy, so the caller can use it after the lock is released.
  return found == nullptr ? std::vector<IPPrefix>{} : found->addresses;
}

std::vector<IPPrefix> SimIPState::Routes(NetLuid luid) const {
  const std::lock_guard lock(mu_);
  const Interface* found = FindLocked(luid);
  return found == nullptr ? std::vector<IPPrefix>{} : found->routes;
}

std::optional<std::uint32_t> SimIPState::MTU(NetLuid luid) const {
  const std::lock_guard lock(mu_);
  const Interface* found = FindLocked(luid);
  return found == nullptr ? std::nullopt : found->mtu;
}

void SimIPState::FailNext(SimIPOperation operation, std::uint32_t code) {
  const std::lock_guard lock(mu_);
  // Each queue is FIFO and separate per operation, so two FailNext calls fail the next two calls
  // of that operation only.
  failures_[operation].push_back(code);
}

void SimIPState::SetFamilyBound(SimIPFamily family, bool bound) {
  const std::lock_guard lock(mu_);
  (family == SimIPFamily::kIPv4 ? ipv4Bound_ : ipv6Bound_) = bound;
}

Result<void> SimIPState::FamiliesBound(std::span<const IPPrefix> prefixes) const {
  for (const IPPrefix& prefix : prefixes) {
    if (!(prefix.Is4() ? ipv4Bound_ : ipv6Bound_)) return WindowsError(kErrorNotFound);
  }
  return {};
}

Result<SimIPState::Interface*> SimIPState::Changing(SimIPOperation operation, NetLuid luid) {
  auto& queued = failures_[operation];
  // The injected failure is checked before existence, so it fires and is used up even for an
  // unknown LUID.
  if (!queued.empty()) {
    const std::uint32_t code = queued.front();
    queued.pop_front();
    return WindowsError(code);
  }
  if (driver_ && !driver_->HasLuid(luid)) {
    // Whatever an earlier adapter of this LUID had went with it.
    interfaces_.erase(luid.value);
    return WindowsError(kErrorNotFound);
  }
  // The first change to a known LUID creates its empty record.
  return &interfaces_[luid.value];
}

SimIPConfiguration::SimIPConfiguration() : state_(std::make_shared<SimIPState>()) {}

SimIPConfiguration::SimIPConfiguration(std::shared_ptr<SimIPState> state)
    : state_(std::move(state)) {}

Result<void> SimIPConfiguration::AddAddresses(NetLuid luid, std::span<const IPPrefix> addresses) {
  const std::lock_guard lock(state_->mu_);
  Result<SimIPState::Interface*> found = state_->Changing(SimIPOperation::kAddAddresses, luid);
  if (!found) return found.error();
  // Validity is checked before family binding, so an invalid prefix gives kErrorInvalidParameter
  // even for an unbound family.
  if (!AllValid(addresses)) return WindowsError(kErrorInvalidParameter);
  if (Result<void> bound = state_->FamiliesBound(addresses); !bound) return bound;
  AddMissing((*found)->addresses, addresses, /*masked=*/false);
  return {};
}

Result<void> SimIPConfiguration::AddRoutes(NetLuid luid, std::span<const IPPrefix> routes) {
  const std::lock_guard lock(state_->mu_);
  Result<SimIPState::Interface*> found = state_->Changing(SimIPOperation::kAddRoutes, luid);
  if (!found) return found.error();
  if (!AllValid(routes)) return WindowsError(kErrorInvalidParameter);
  if (Result<void> bound = state_->FamiliesBound(routes); !bound) return bound;
  // Addresses are stored as given and routes masked, matching what the tests expect.
  AddMissing((*found)->routes, routes, /*masked=*/true);
  return {};
}

Result<void> SimIPConfiguration::SetMTU(NetLuid luid, std::uint32_t mtu) {
  const std::lock_guard lock(state_->mu_);
  Result<SimIPState::Interface*> found = state_->Changing(SimIPOperation::kSetMTU, luid);
  if (!found) return found.error();
  // Follows Changing, so a queued failure wins over a too-small MTU; the family binding is not
  // consulted here.
  if (mtu < kMinimumMTU) return WindowsError(kErrorInvalidParameter);
  (*found)->mtu = mtu;
  return {};
}

// Clears addresses and routes but keeps the MTU.
Result<void> SimIPConfiguration::Flush(NetLuid luid) {
  const std::lock_guard lock(state_->mu_);
  Result<SimIPState::Interface*> found = state_->Changing(SimIPOperation::kFlush, luid);
  if (!found) return found.error();
  (*found)->addresses.clear();
  (*found)->routes.clear();
  return {};
}

}  // namespace tvn::windows
