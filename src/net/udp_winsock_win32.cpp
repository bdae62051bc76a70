/*
 * Converts addresses between UDPAddr and Winsock's sockaddr forms, starts Winsock once per
 * process, and turns Winsock error codes into readable text. ToSockAddr turns an IPv6 zone into a
 * scope ID through ScopeID, and FromSockAddr writes a scope ID back as a decimal zone, which
 * ScopeID reads again.
 */
#include "net/udp_winsock_win32.h"

// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <array>
#include <cstring>
#include <iterator>

#include "base/format.h"
#include "base/utf16.h"

namespace tvn::net::internal {
namespace {

// A zone of at most 9 digits is read as the scope ID itself; 9 digits is at most 999,999,999 and
// always fits a ULONG. Any other zone is looked up as an interface name, where 0 means no such
// interface. Example: "12" gives 12.
Result<ULONG> ScopeID(std::string_view zone) {
  if (zone.empty()) return 0ul;
  if (zone.find_first_not_of("0123456789") == std::string_view::npos && zone.size() <= 9)
    return static_cast<ULONG>(std::stoul(std::string(zone)));
  const NET_IFINDEX index = if_nametoindex(std::string(zone).c_str());
  if (index == 0) return Errorf("unknown zone %q", zone);
  return index;
}

}  // namespace

Result<void> EnsureWinsock() {
  // A function-local static is initialised once, even with concurrent callers, so a failed start
  // is cached and later calls report the same code.
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Errorf("WSAStartup: %s", WinsockErrorText(started));
  return {};
}

std::string WinsockErrorText(int code) {
  wchar_t buffer[512] = {};
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD id = static_cast<DWORD>(code);
  // English is tried first; if that message is not available, language 0 lets the system choose
  // its own.
  DWORD n = FormatMessageW(flags, nullptr, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                           static_cast<DWORD>(std::size(buffer)), nullptr);
  if (n == 0)
    n = FormatMessageW(flags, nullptr, id, 0, buffer, static_cast<DWORD>(std::size(buffer)),
                       nullptr);
  if (n == 0) return Format("Winsock error %d", code);
  // System messages end in "\r\n", which would otherwise end up inside the composed error text.
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r'))
    --n;
  return Utf8FromWide(std::wstring_view(buffer, n));
}

Result<SockAddr> ToSockAddr(const UDPAddr& address, int socket_family) {
  if (!address.ip.IsValid()) return Error::New("invalid IP address");
  SockAddr result;
  // The IPv4 form is used only for an IPv4 socket; on an IPv6 socket an IPv4 address goes through
  // the path below in its IPv4-mapped form.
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
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  std::memcpy(&v6.sin6_addr, address.ip.AsArray16().data(), 16);
  Result<ULONG> scope = ScopeID(address.ip.Zone());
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
    // A mapped address has no zone, so only non-mapped addresses carry the scope. Scope 3 becomes
    // zone "3", which ToSockAddr turns back into 3.
    if (ip.Is4In6()) {
      ip = ip.Unmap();
    } else if (v6.sin6_scope_id != 0) {
      ip = ip.WithZone(std::to_string(v6.sin6_scope_id));
    }
    return {.ip = ip, .port = ntohs(v6.sin6_port)};
  }
  return {};
}

}  // namespace tvn::net::internal
