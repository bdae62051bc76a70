// Writing values into a key of HKEY_LOCAL_MACHINE (64-bit view), for the
// seams whose settings Windows keeps there.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tvn::windows {

struct RegistryKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
// An open registry key: RegCloseKey.
using UniqueRegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyCloser>;

// RegCreateKeyExW of `path` under HKEY_LOCAL_MACHINE, for setting values.
Result<UniqueRegistryKey> CreateMachineKey(std::string_view path);
// A REG_SZ value (UTF-8 `data`).
Result<void> SetStringValue(HKEY key, std::string_view name, std::string_view data);
Result<void> SetDwordValue(HKEY key, std::string_view name, std::uint32_t data);
// RegDeleteKeyExW of `path` (a key without sub-keys) under
// HKEY_LOCAL_MACHINE; a missing key gives WindowsError(2).
Result<void> DeleteMachineKey(std::string_view path);

}  // namespace tvn::windows
