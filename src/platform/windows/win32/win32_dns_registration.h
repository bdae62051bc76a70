// An interface's DNS registration through its TCP/IP settings in the
// registry: the values the DNS client reads each time it would register
// (what "Register this connection's addresses in DNS" sets), available on
// every Windows version the client runs on and settable before the
// interface exists.
#pragma once

#include "platform/windows/dns_registration.h"

namespace tvn::windows {

class Win32DnsRegistration : public DnsRegistration {
 public:
  Result<void> DisableRegistration(const Guid& interfaceGuid) override;
};

}  // namespace tvn::windows
