#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_network_interfaces.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The address of a socket address of either family; nothing for another.
std::optional<IPAddr> AddressOf(const SOCKADDR* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return IPAddr::From4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return IPAddr::From16(bytes);
  }
  return std::nullopt;
}

NetworkInterface FromAdapter(const IP_ADAPTER_ADDRESSES& adapter) {
  NetworkInterface entry;
  entry.name = adapter.AdapterName != nullptr ? adapter.AdapterName : "";
  entry.alias = adapter.FriendlyName != nullptr ? Utf8FromWide(adapter.FriendlyName) : "";
  entry.index = adapter.IfIndex != 0 ? adapter.IfIndex : adapter.Ipv6IfIndex;
  entry.up = adapter.OperStatus == IfOperStatusUp;
  entry.loopback = adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter.FirstUnicastAddress; unicast != nullptr;
       unicast = unicast->Next) {
    const std::optional<IPAddr> address = AddressOf(unicast->Address.lpSockaddr);
    if (!address) continue;
    const IPPrefix prefix = IPPrefix::From(*address, unicast->OnLinkPrefixLength);
    // A prefix length the family cannot have (a system that left it unset)
    // gives no prefix rather than a wrong one.
    if (prefix.IsValid()) entry.addresses.push_back(prefix);
  }
  return entry;
}

}  // namespace

Result<std::vector<NetworkInterface>> Win32NetworkInterfaces::List() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the call that sizes it and the one that fills
  // it: a few tries with the size the last one asked for.
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buffer;  // 8-byte aligned, as the records need
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
    size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
    status = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<NetworkInterface> interfaces;
  // No adapters at all is an empty list, not a failure.
  if (status == ERROR_NO_DATA) return interfaces;
  if (status != ERROR_SUCCESS) return Errorf("GetAdaptersAddresses: %w", WindowsError(status));
  for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next)
    interfaces.push_back(FromAdapter(*adapter));
  return interfaces;
}

}  // namespace tvn::windows
