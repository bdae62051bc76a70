/*
 * Creates or deletes the program's uninstall entry, a registry key named after `name` below
 * kUninstallKeyPath. Register creates the key, writes five string values taken from the entry,
 * then three DWORD values, and stops at the first value that fails. The key and any values written
 * before that failure stay in place. Remove deletes the whole key through DeleteMachineKey.
 */
#include "platform/windows/win32/win32_uninstall_registration.h"

#include <string>

#include "platform/windows/path.h"
#include "platform/windows/win32/win32_registry_values.h"

namespace tvn::windows {
namespace {

// Every entry lives one level below kUninstallKeyPath, so Register and Remove always address the
// same key for the same name.
std::string entryPath(std::string_view name) {
  return path::Join(kUninstallKeyPath, name);
}

}  // namespace

Result<void> Win32UninstallRegistration::Register(std::string_view name,
                                                  const UninstallEntry& entry) {
  Result<UniqueRegistryKey> key = CreateMachineKey(entryPath(name));
  if (!key) return key.error();
  // The raw handle is borrowed from `key`, which lives until Register returns, so the handle stays
  // valid for every value set below.
  HKEY const raw = key->get();
  for (const auto& [value, data] : {
           std::pair<std::string_view, std::string_view>{"DisplayName", entry.displayName},
           {"DisplayVersion", entry.displayVersion},
           {"Publisher", entry.publisher},
           {"InstallLocation", entry.installLocation},
           {"UninstallString", entry.uninstallString},
       }) {
    // An early return leaves the key with only the values written so far.
    if (Result<void> set = SetStringValue(raw, value, data); !set) return set;
  }
  for (const auto& [value, data] : {
           std::pair<std::string_view, std::uint32_t>{"EstimatedSize", entry.estimatedSizeKB},
           {"NoModify", 1},
           {"NoRepair", 1},
       }) {
    if (Result<void> set = SetDwordValue(raw, value, data); !set) return set;
  }
  return {};
}

Result<void> Win32UninstallRegistration::Remove(std::string_view name) {
  return DeleteMachineKey(entryPath(name));
}

}  // namespace tvn::windows
