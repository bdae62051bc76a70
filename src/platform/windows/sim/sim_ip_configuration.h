// The IP side of a simulated machine's adapters: addresses, routes and MTU
// per interface LUID, in one SimIPState shared by the machine's users. Tied
// to the machine's driver, only its adapters are interfaces, and an adapter's
// records go away with it, as Windows drops them with the interface.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/windows/ip_configuration.h"
#include "platform/windows/sim/sim_wireguard.h"

namespace tvn::windows {

// Operations whose next call a test can make fail.
enum class SimIPOperation { kAddAddresses, kAddRoutes, kSetMTU, kFlush };

enum class SimIPFamily { kIPv4, kIPv6 };

class SimIPState {
 public:
  // Every LUID is an interface.
  SimIPState() = default;
  // Only the LUIDs of `driver`'s adapters are interfaces; the others give
  // WindowsError(1168) (element not found).
  explicit SimIPState(std::shared_ptr<const SimDriverState> driver) : driver_(std::move(driver)) {}
  SimIPState(const SimIPState&) = delete;
  SimIPState& operator=(const SimIPState&) = delete;

  // --- What tests read: the records of an interface, in the order added.
  std::vector<IPPrefix> Addresses(NetLuid luid) const;
  std::vector<IPPrefix> Routes(NetLuid luid) const;
  // Nothing until an MTU was set.
  std::optional<std::uint32_t> MTU(NetLuid luid) const;

  // --- What tests change: the next call of `operation` fails with
  // WindowsError(code) and changes nothing. Calls queue up.
  void FailNext(SimIPOperation operation, std::uint32_t code);
  // Whether the machine's interfaces are bound to `family` (both are at
  // first). With a family disabled or unbound, as a hardened machine has
  // IPv6, Windows keeps no IP interface of that family: adding an address or
  // a route of it fails with WindowsError(1168) (element not found) and
  // changes nothing, and the MTU is set on the other family alone.
  void SetFamilyBound(SimIPFamily family, bool bound);

 private:
  friend class SimIPConfiguration;

  struct Interface {
    std::vector<IPPrefix> addresses;
    std::vector<IPPrefix> routes;
    std::optional<std::uint32_t> mtu;
  };

  // The interface's records, after the checks every change makes: an
  // injected failure, then the interface's existence.
  Result<Interface*> Changing(SimIPOperation operation, NetLuid luid);
  // WindowsError(1168) when one of `prefixes` is of a family not bound.
  Result<void> FamiliesBound(std::span<const IPPrefix> prefixes) const;
  const Interface* FindLocked(NetLuid luid) const;

  std::shared_ptr<const SimDriverState> driver_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Interface> interfaces_;
  std::map<SimIPOperation, std::deque<std::uint32_t>> failures_;
  bool ipv4Bound_ = true;
  bool ipv6Bound_ = true;
};

class SimIPConfiguration : public IPConfiguration {
 public:
  // A machine of its own, where every LUID is an interface.
  SimIPConfiguration();
  explicit SimIPConfiguration(std::shared_ptr<SimIPState> state);

  const std::shared_ptr<SimIPState>& State() const { return state_; }

  Result<void> AddAddresses(NetLuid luid, std::span<const IPPrefix> addresses) override;
  Result<void> AddRoutes(NetLuid luid, std::span<const IPPrefix> routes) override;
  Result<void> SetMTU(NetLuid luid, std::uint32_t mtu) override;
  Result<void> Flush(NetLuid luid) override;

 private:
  std::shared_ptr<SimIPState> state_;
};

}  // namespace tvn::windows
