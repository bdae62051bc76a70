// Whether an interface registers its addresses in DNS: on a domain member,
// Windows' DNS client registers every interface's addresses in the domain's
// DNS by default, which for a mesh adapter would publish the mesh's private
// addresses under the machine's name to the whole organisation.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/windows/wireguard_adapter.h"

namespace tvn::windows {

// The interfaces' TCP/IP settings, under HKEY_LOCAL_MACHINE; each interface
// has a key named by its GUID in braces.
inline constexpr std::string_view kTcpipInterfacesKeyPath =
    R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces)";

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry
// names interface keys.
std::string GuidKeyName(const Guid& guid);

class DnsRegistration {
 public:
  virtual ~DnsRegistration() = default;
  // Turns off DNS registration of the interface with `interfaceGuid`
  // (RegistrationEnabled = 0 and RegisterAdapterName = 0 in its key, which
  // the DNS client reads whenever it registers, and which may be written
  // before the interface exists). Only administrators (and LocalSystem) may.
  virtual Result<void> DisableRegistration(const Guid& interfaceGuid) = 0;
};

}  // namespace tvn::windows
