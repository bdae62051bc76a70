// The machine's network interfaces with their unicast addresses, from which
// the network path's signature is taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_prefix.h"

namespace tvn::windows {

struct NetworkInterface {
  // The adapter's name as the system knows it (its GUID text on Windows).
  std::string name;
  // The interface index (IPv4's, or IPv6's when it has no IPv4).
  std::uint32_t index = 0;
  bool up = false;
  bool loopback = false;
  // Unicast addresses, each with its on-link prefix length ("10.1.2.3/24").
  std::vector<IPPrefix> addresses;
  // The name people see and rename (the interface alias, Windows' friendly
  // name); a WireGuardNT adapter is given its tunnel's name.
  std::string alias = {};

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every interface, in the system's order.
  virtual Result<std::vector<NetworkInterface>> List() = 0;
};

}  // namespace tvn::windows
