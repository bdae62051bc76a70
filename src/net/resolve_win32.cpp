/*
 * The Windows counterpart of the POSIX lookup: it makes sure Winsock is started, converts the
 * UTF-8 host for GetAddrInfoW, and turns each UDP result into an IPAddr through FromSockAddr,
 * keeping the resolver's order and duplicates. A failing return code becomes the error through
 * WinsockErrorText.
 */
#include <cstring>
#include <memory>

#include "base/utf16.h"
#include "net/resolve_system.h"
#include "net/udp_winsock_win32.h"

namespace tvn::net::internal {

Result<std::vector<IPAddr>> SystemLookup(const std::string& host) {
  if (Result<void> started = EnsureWinsock(); !started) return started.error();
  ADDRINFOW hints{};
  // ai_family 0: either family.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(WideFromUtf8(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error::New(WinsockErrorText(rc));
  const std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owner(list, &FreeAddrInfoW);
  std::vector<IPAddr> result;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    const UDPAddr address = FromSockAddr(storage);
    if (address.ip.IsValid()) result.push_back(address.ip);
  }
  return result;
}

}  // namespace tvn::net::internal
