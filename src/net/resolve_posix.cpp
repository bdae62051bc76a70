/*
 * Asks the POSIX resolver for the UDP addresses of a host and turns each result into an IPAddr
 * through FromSockAddr, so IPv4-mapped entries come back as IPv4 and scoped IPv6 entries carry a
 * zone. Order and duplicates are kept as the resolver gives them.
 */
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "net/resolve_system.h"
#include "net/udp_sockaddr_posix.h"

namespace tvn::net::internal {

Result<std::vector<IPAddr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  // ai_family 0: either family.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno rather than in the return code.
    if (rc == EAI_SYSTEM) return Error::New(std::generic_category().message(errno));
    return Error::New(gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::vector<IPAddr> result;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // An entry longer than the storage would overflow the copy below, so it is skipped.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    const UDPAddr address = FromSockAddr(storage);
    if (address.ip.IsValid()) result.push_back(address.ip);
  }
  return result;
}

}  // namespace tvn::net::internal
