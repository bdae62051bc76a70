// The IP side of an adapter, set through the IP Helper API on its LUID:
// addresses, routes and the MTU.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/ip_prefix.h"
#include "platform/windows/wireguard_adapter.h"

namespace tvn::windows {

class IPConfiguration {
 public:
  virtual ~IPConfiguration() = default;
  // Adds each address (an address with its on-link prefix length) to the
  // interface; an address already present is fine.
  virtual Result<void> AddAddresses(NetLuid luid, std::span<const IPPrefix> addresses) = 0;
  // Adds an on-link route (no gateway) for each prefix through the interface.
  virtual Result<void> AddRoutes(NetLuid luid, std::span<const IPPrefix> routes) = 0;
  // Sets the interface MTU of both address families.
  virtual Result<void> SetMTU(NetLuid luid, std::uint32_t mtu) = 0;
  // Removes every address and route of the interface (before a new set).
  virtual Result<void> Flush(NetLuid luid) = 0;
};

}  // namespace tvn::windows
