// The address of a UDP endpoint: an IP address and a port.
#pragma once

#include <cstdint>
#include <string>

#include "base/ip_addr.h"

namespace tvn::net {

struct UDPAddr {
  IPAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:5", "[::1]:5", "[fe80::1%eth0]:5"; "invalid IP:5" for the zero
  // address.
  std::string String() const;

  bool operator==(const UDPAddr&) const = default;
};

}  // namespace tvn::net
