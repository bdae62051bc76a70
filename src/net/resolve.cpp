/*
 * Turns text into network addresses. LookupIP returns an IP literal as is and otherwise asks the
 * system resolver, dropping duplicates. ResolveUDPAddr splits "host:port", checks the port with
 * ParsePort, then takes the first IPv4 result.
 */
#include "net/resolve.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/hostport.h"
#include "net/resolve_system.h"

namespace tvn::net {

Result<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return Errorf("invalid port %q", text);
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", text);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit rejects "65536" at its last digit before the value can overflow.
    // Leading zeros pass, so "080" gives 80.
    if (value > 65535) return Errorf("invalid port %q", text);
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::vector<IPAddr>> LookupIP(std::string_view host) {
  if (host.empty()) return Errorf("lookup : missing host");
  if (Result<IPAddr> literal = IPAddr::Parse(host)) return std::vector<IPAddr>{*literal};
  Result<std::vector<IPAddr>> found = internal::SystemLookup(std::string(host));
  if (!found) return Errorf("lookup %s: %w", host, found.error());
  std::vector<IPAddr> unique;
  for (IPAddr& ip : *found) {
    // Keeps the first occurrence of each address, in resolver order.
    if (std::find(unique.begin(), unique.end(), ip) == unique.end()) unique.push_back(ip);
  }
  if (unique.empty()) return Errorf("lookup %s: no such host", host);
  return unique;
}

Result<UDPAddr> ResolveUDPAddr(std::string_view host, std::uint16_t port) {
  Result<std::vector<IPAddr>> ips = LookupIP(host);
  if (!ips) return ips.error();
  const auto ipv4 =
      std::find_if(ips->begin(), ips->end(), [](const IPAddr& ip) { return ip.Is4(); });
  // Calling front() is valid because LookupIP only succeeds with a non-empty list.
  return UDPAddr{.ip = ipv4 != ips->end() ? *ipv4 : ips->front(), .port = port};
}

Result<UDPAddr> ResolveUDPAddr(std::string_view address) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split) return split.error();
  Result<std::uint16_t> port = ParsePort(split->port);
  if (!port) return Errorf("address %s: %w", address, port.error());
  return ResolveUDPAddr(split->host, *port);
}

}  // namespace tvn::net
