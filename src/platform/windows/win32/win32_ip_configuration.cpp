#include "platform/windows/win32/win32_ip_configuration.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers:
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "base/format.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// A table the IP Helper allocated; FreeMibTable releases it.
template <class Table>
class MibTable {
 public:
  MibTable() = default;
  MibTable(const MibTable&) = delete;
  MibTable& operator=(const MibTable&) = delete;
  ~MibTable() {
    if (table_ != nullptr) FreeMibTable(table_);
  }
  Table** Out() { return &table_; }
  Table* operator->() const { return table_; }

 private:
  Table* table_ = nullptr;
};

// `address` as a SOCKADDR_INET, without port.
SOCKADDR_INET SocketAddress(const IPAddr& address) {
  SOCKADDR_INET out{};
  const std::span<const std::uint8_t> bytes = address.Bytes();
  if (address.Is4()) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, bytes.data(), 16);
  }
  return out;
}

bool Succeeded(DWORD status) {
  return status == NO_ERROR || status == ERROR_OBJECT_ALREADY_EXISTS;
}

Result<void> CheckValid(std::span<const IPPrefix> prefixes) {
  for (const IPPrefix& prefix : prefixes) {
    if (!prefix.IsValid()) return WindowsError(ERROR_INVALID_PARAMETER);
  }
  return {};
}

const char* FamilyName(ADDRESS_FAMILY family) {
  return family == AF_INET ? "IPv4" : "IPv6";
}

// Whether the interface has no IP interface of `family`: what Windows reports
// (ERROR_NOT_FOUND) where the family is disabled or unbound. An interface
// that does not exist at all is reported otherwise (ERROR_FILE_NOT_FOUND).
bool FamilyMissing(NetLuid luid, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.InterfaceLuid.Value = luid.value;
  row.Family = family;
  return GetIpInterfaceEntry(&row) == ERROR_NOT_FOUND;
}

// The failure of adding `prefix` (`what` names it) with `status`. Where the
// interface lacks the prefix's family, whatever code the add gave, the
// failure says so with ERROR_NOT_FOUND, which callers take as the family's
// absence.
Error AddFailure(std::string_view what, NetLuid luid, const IPPrefix& prefix, DWORD status) {
  const ADDRESS_FAMILY family = prefix.Is4() ? AF_INET : AF_INET6;
  if (FamilyMissing(luid, family)) {
    return Errorf("%s: the interface has no %s: %w", what, FamilyName(family),
                  WindowsError(ERROR_NOT_FOUND));
  }
  return Errorf("%s: %w", what, WindowsError(status));
}

Result<void> SetFamilyMTU(NetLuid luid, ADDRESS_FAMILY family, std::uint32_t mtu) {
  const char* name = FamilyName(family);
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.InterfaceLuid.Value = luid.value;
  row.Family = family;
  DWORD status = GetIpInterfaceEntry(&row);
  // The interface is not bound to this family.
  if (status == ERROR_NOT_FOUND) return {};
  if (status != NO_ERROR) return Errorf("reading the %s interface: %w", name, WindowsError(status));
  row.NlMtu = mtu;
  // Windows refuses to set an IPv4 interface whose site prefix length is
  // not zero, and reports it non-zero.
  if (family == AF_INET) row.SitePrefixLength = 0;
  status = SetIpInterfaceEntry(&row);
  if (status != NO_ERROR)
    return Errorf("setting the %s MTU to %d: %w", name, mtu, WindowsError(status));
  return {};
}

}  // namespace

Result<void> Win32IPConfiguration::AddAddresses(NetLuid luid, std::span<const IPPrefix> addresses) {
  if (Result<void> valid = CheckValid(addresses); !valid) return valid;
  for (const IPPrefix& address : addresses) {
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid.value;
    row.Address = SocketAddress(address.Addr());
    row.OnLinkPrefixLength = static_cast<UINT8>(address.Bits());
    row.DadState = IpDadStatePreferred;
    const DWORD status = CreateUnicastIpAddressEntry(&row);
    if (!Succeeded(status))
      return AddFailure(Format("adding address %s", address.String()), luid, address, status);
  }
  return {};
}

Result<void> Win32IPConfiguration::AddRoutes(NetLuid luid, std::span<const IPPrefix> routes) {
  if (Result<void> valid = CheckValid(routes); !valid) return valid;
  for (const IPPrefix& given : routes) {
    const IPPrefix route = given.Masked();
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid.Value = luid.value;
    row.DestinationPrefix.Prefix = SocketAddress(route.Addr());
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.Bits());
    // On-link: the next hop is the unspecified address of the family.
    row.NextHop = SocketAddress(route.Is4() ? IPAddr::From4({}) : IPAddr::From16({}));
    row.Metric = 0;
    row.Protocol = RouteProtocolNetMgmt;
    const DWORD status = CreateIpForwardEntry2(&row);
    if (!Succeeded(status))
      return AddFailure(Format("adding route %s", route.String()), luid, route, status);
  }
  return {};
}

Result<void> Win32IPConfiguration::SetMTU(NetLuid luid, std::uint32_t mtu) {
  if (Result<void> done = SetFamilyMTU(luid, AF_INET, mtu); !done) return done;
  return SetFamilyMTU(luid, AF_INET6, mtu);
}

Result<void> Win32IPConfiguration::Flush(NetLuid luid) {
  std::vector<Error> failures;

  MibTable<MIB_UNICASTIPADDRESS_TABLE> addresses;
  DWORD status = GetUnicastIpAddressTable(AF_UNSPEC, addresses.Out());
  if (status != NO_ERROR) {
    failures.push_back(Errorf("listing addresses: %w", WindowsError(status)));
  } else {
    for (ULONG i = 0; i < addresses->NumEntries; ++i) {
      MIB_UNICASTIPADDRESS_ROW& row = addresses->Table[i];
      if (row.InterfaceLuid.Value != luid.value) continue;
      status = DeleteUnicastIpAddressEntry(&row);
      // Gone meanwhile is as good as deleted.
      if (status != NO_ERROR && status != ERROR_NOT_FOUND)
        failures.push_back(Errorf("removing an address: %w", WindowsError(status)));
    }
  }

  MibTable<MIB_IPFORWARD_TABLE2> routes;
  status = GetIpForwardTable2(AF_UNSPEC, routes.Out());
  if (status != NO_ERROR) {
    failures.push_back(Errorf("listing routes: %w", WindowsError(status)));
  } else {
    for (ULONG i = 0; i < routes->NumEntries; ++i) {
      MIB_IPFORWARD_ROW2& row = routes->Table[i];
      if (row.InterfaceLuid.Value != luid.value) continue;
      status = DeleteIpForwardEntry2(&row);
      if (status != NO_ERROR && status != ERROR_NOT_FOUND)
        failures.push_back(Errorf("removing a route: %w", WindowsError(status)));
    }
  }
  return Join(std::move(failures));
}

}  // namespace tvn::windows
