// The operating-system side of ListenUDP and BindUDP.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/ip_addr.h"
#include "net/udp_socket.h"

namespace tvn::net::internal {

struct BindTarget {
  enum class Kind {
    kDualStack,  // every address of both families (IPv4 alone without IPv6)
    kIPv4,       // `ip`, an IPv4 address (0.0.0.0 for all)
    kIPv6,       // `ip`, an IPv6 address (:: for all), IPv6 traffic only
  };
  Kind kind = Kind::kDualStack;
  IPAddr ip{};
  std::uint16_t port = 0;
};

// Opens and binds a socket; the error is the reason only ("bind: ...").
Result<std::unique_ptr<UDPSocket>> OpenUDPSocket(const BindTarget& target);

}  // namespace tvn::net::internal
