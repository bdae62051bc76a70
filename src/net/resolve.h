// Turning host names and port texts into UDP addresses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "net/udp_addr.h"

namespace tvn::net {

// A decimal port 0 to 65535; leading zeros are allowed, signs, blanks and
// other bases are not. The error reads "invalid port %q".
Result<std::uint16_t> ParsePort(std::string_view text);

// The addresses of `host` (a name, or an IP literal returned without a
// lookup), each once, in the system's order. `host` carries no brackets.
// A failed lookup reads "lookup HOST: <the system's message>".
Result<std::vector<IPAddr>> LookupIP(std::string_view host);

// The UDP address of `host` (without brackets) and `port`, of either family:
// an IP literal as it is (zone included), else the first IPv4 address the
// lookup gives, else its first address.
Result<UDPAddr> ResolveUDPAddr(std::string_view host, std::uint16_t port);

// The same for "host:port" text ("[v6]:port" for IPv6 literals).
Result<UDPAddr> ResolveUDPAddr(std::string_view address);

}  // namespace tvn::net
