// The program's Apps entry through the registry API, under
// HKEY_LOCAL_MACHINE in the 64-bit view (where Settings lists 64-bit
// programs).
#pragma once

#include "platform/windows/uninstall_registration.h"

namespace tvn::windows {

class Win32UninstallRegistration : public UninstallRegistration {
 public:
  Result<void> Register(std::string_view name, const UninstallEntry& entry) override;
  Result<void> Remove(std::string_view name) override;
};

}  // namespace tvn::windows
