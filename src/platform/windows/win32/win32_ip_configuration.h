// Adapter addresses, routes and MTU through the IP Helper API.
//
// Wine 8 does not implement these IP Helper calls and ends the process when
// one is reached: this runs on Windows (or under Wine against a test double
// of iphlpapi.dll) only.
#pragma once

#include "platform/windows/ip_configuration.h"

namespace tvn::windows {

class Win32IPConfiguration : public IPConfiguration {
 public:
  // Addresses and routes already present are fine: the IP Helper's
  // ERROR_OBJECT_ALREADY_EXISTS is success here. An address or route of a
  // family the interface is not bound to (IPv6 disabled or unbound) fails
  // with ERROR_NOT_FOUND and a text that says so.
  Result<void> AddAddresses(NetLuid luid, std::span<const IPPrefix> addresses) override;
  Result<void> AddRoutes(NetLuid luid, std::span<const IPPrefix> routes) override;
  // Both families; a family the interface does not have is left alone.
  Result<void> SetMTU(NetLuid luid, std::uint32_t mtu) override;
  // Goes on after a failing deletion and returns the failures joined.
  Result<void> Flush(NetLuid luid) override;
};

}  // namespace tvn::windows
