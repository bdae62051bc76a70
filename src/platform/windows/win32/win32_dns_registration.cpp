/*
 * Turns off an interface's DNS registration by creating or opening its key under the TCP/IP
 * interfaces path, named by its GUID, and setting RegistrationEnabled and then RegisterAdapterName
 * to 0, stopping at the first failure.
 */
#include "platform/windows/win32/win32_dns_registration.h"

#include <string>

#include "platform/windows/path.h"
#include "platform/windows/win32/win32_registry_values.h"

namespace tvn::windows {

Result<void> Win32DnsRegistration::DisableRegistration(const Guid& interfaceGuid) {
  Result<UniqueRegistryKey> key =
      CreateMachineKey(path::Join(kTcpipInterfacesKeyPath, GuidKeyName(interfaceGuid)));
  if (!key) return key.error();
  if (Result<void> set = SetDwordValue(key->get(), "RegistrationEnabled", 0); !set) return set;
  return SetDwordValue(key->get(), "RegisterAdapterName", 0);
}

}  // namespace tvn::windows
