/*
 * Converts between UDPAddr and POSIX socket addresses. ToSockAddr builds a sockaddr_in only when
 * the socket is IPv4 and the address is IPv4 once unmapped, and a sockaddr_in6 otherwise, turning
 * the zone into a scope id. FromSockAddr goes the other way, unmapping IPv4-mapped addresses and
 * naming a nonzero scope id as a zone.
 */
#include "net/udp_sockaddr_posix.h"

#include <net/if.h>

#include <array>
#include <cstring>
#include <string>

#include "base/format.h"

namespace tvn::net::internal {
namespace {

Result<std::uint32_t> ScopeID(std::string_view zone) {
  if (zone.empty()) return 0u;
  // A zone of at most nine digits is the index itself, so it fits 32 bits and stoul cannot
  // overflow; "7" gives 7 without asking the system.
  if (zone.find_first_not_of("0123456789") == std::string_view::npos && zone.size() <= 9)
    return static_cast<std::uint32_t>(std::stoul(std::string(zone)));
  const unsigned index = if_nametoindex(std::string(zone).c_str());
  if (index == 0) return Errorf("unknown zone %q", zone);
  return index;
}

std::string ZoneName(std::uint32_t scope_id) {
  if (scope_id == 0) return {};
  char name[IF_NAMESIZE + 1] = {};
  if (if_indextoname(scope_id, name) != nullptr) return name;
  // An index the system cannot name is written as its number, which ScopeID reads back as the same
  // index.
  return std::to_string(scope_id);
}

}  // namespace

Result<SockAddr> ToSockAddr(const UDPAddr& address, int socket_family) {
  if (!address.ip.IsValid()) return Error::New("invalid IP address");
  SockAddr result;
  if (socket_family == AF_INET && address.ip.Unmap().Is4()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    const IPAddr ip = address.ip.Unmap();
    std::memcpy(&v4.sin_addr, ip.Bytes().data(), 4);
    std::memcpy(&result.storage, &v4, sizeof v4);
    result.length = sizeof v4;
    return result;
  }
  // Every other case, including an IPv4 address on an IPv6 socket, is written as a sockaddr_in6
  // from the 16-byte form.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  std::memcpy(&v6.sin6_addr, address.ip.AsArray16().data(), 16);
  Result<std::uint32_t> scope = ScopeID(address.ip.Zone());
  if (!scope) return scope.error();
  v6.sin6_scope_id = *scope;
  std::memcpy(&result.storage, &v6, sizeof v6);
  result.length = sizeof v6;
  return result;
}

UDPAddr FromSockAddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof v4);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return {.ip = IPAddr::From4(bytes), .port = ntohs(v4.sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    IPAddr ip = IPAddr::From16(bytes);
    if (ip.Is4In6()) {
      ip = ip.Unmap();
    } else if (v6.sin6_scope_id != 0) {
      ip = ip.WithZone(ZoneName(v6.sin6_scope_id));
    }
    return {.ip = ip, .port = ntohs(v6.sin6_port)};
  }
  // Other families give the zero UDPAddr, whose IP is not valid; the lookups drop such entries.
  return {};
}

}  // namespace tvn::net::internal
