/*
 * Turns listen addresses into bind targets and opens sockets through the system layer. TargetOf
 * splits host:port and parses the port. It maps an empty host to a dual-stack bind, an IP literal
 * to itself and any other name to its resolved address. IPv4-mapped results are unmapped so that
 * they bind an IPv4 socket. ListenUDP and BindUDP put "listen udp" and the address before every
 * error.
 */
#include "net/udp_socket.h"

#include <algorithm>

#include "base/format.h"
#include "base/hostport.h"
#include "net/resolve.h"
#include "net/udp_socket_system.h"

namespace tvn::net {
namespace {

using internal::BindTarget;

Result<BindTarget> TargetOf(std::string_view address) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split) return split.error();
  Result<std::uint16_t> port = ParsePort(split->port);
  if (!port) return port.error();
  // An empty host is only checked after the port, so ":x" still fails as an invalid port.
  if (split->host.empty()) return BindTarget{.kind = BindTarget::Kind::kDualStack, .port = *port};
  IPAddr ip;
  // A literal is used directly, zone included, so only names reach the resolver.
  if (Result<IPAddr> literal = IPAddr::Parse(split->host)) {
    ip = *literal;
  } else {
    Result<UDPAddr> resolved = ResolveUDPAddr(split->host, *port);
    if (!resolved) return resolved.error();
    ip = resolved->ip;
  }
  ip = ip.Unmap();
  return BindTarget{
      .kind = ip.Is4() ? BindTarget::Kind::kIPv4 : BindTarget::Kind::kIPv6,
      .ip = ip,
      .port = *port,
  };
}

}  // namespace

Result<std::unique_ptr<UDPSocket>> ListenUDP(std::string_view address) {
  Result<BindTarget> target = TargetOf(address);
  if (!target) return Errorf("listen udp %s: %w", address, target.error());
  Result<std::unique_ptr<UDPSocket>> socket = internal::OpenUDPSocket(*target);
  if (!socket) return Errorf("listen udp %s: %w", address, socket.error());
  return socket;
}

Result<std::unique_ptr<UDPSocket>> BindUDP(IPFamily family, std::uint16_t port) {
  const BindTarget target =
      family == IPFamily::kIPv4
          ? BindTarget{.kind = BindTarget::Kind::kIPv4, .ip = IPAddr::From4({}), .port = port}
          : BindTarget{.kind = BindTarget::Kind::kIPv6, .ip = IPAddr::From16({}), .port = port};
  Result<std::unique_ptr<UDPSocket>> socket = internal::OpenUDPSocket(target);
  if (!socket) {
    return Errorf("listen udp %s: %w", UDPAddr{.ip = target.ip, .port = port}.String(),
                  socket.error());
  }
  return socket;
}

}  // namespace tvn::net
