// Winsock helpers shared by the Windows UDP socket and name lookup (Windows
// build only).
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <string>

#include "base/error.h"
#include "net/udp_addr.h"

namespace tvn::net::internal {

// Starts Winsock 2.2 once per process; later calls return the first result.
Result<void> EnsureWinsock();

// The system's message for a Winsock error code, without the line end.
std::string WinsockErrorText(int code);

struct SockAddr {
  sockaddr_storage storage{};
  int length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The socket address of `address` for a socket of `socket_family` (AF_INET or
// AF_INET6): IPv4 addresses become IPv4-mapped on an IPv6 socket and
// IPv4-mapped ones plain IPv4 on an IPv4 socket. A zone becomes the scope ID
// (a number, or an interface name).
Result<SockAddr> ToSockAddr(const UDPAddr& address, int socket_family);

// The UDPAddr of a received socket address, IPv4-mapped addresses reported
// as IPv4, a scope ID as its number. The zero UDPAddr for another family.
UDPAddr FromSockAddr(const sockaddr_storage& storage);

}  // namespace tvn::net::internal
