/*
 * Writes machine-wide settings under HKEY_LOCAL_MACHINE. CreateMachineKey creates or opens a key
 * for setting values, SetStringValue and SetDwordValue write REG_SZ and REG_DWORD values into any
 * open key, and DeleteMachineKey removes a key. The key calls pass KEY_WOW64_64KEY so that 32-bit
 * and 64-bit builds reach the same 64-bit registry view. A path, name or string with a zero
 * character is refused with invalid parameter before any call, and other failures carry the status
 * the call returned.
 */
#include "platform/windows/win32/win32_registry_values.h"

#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The registry calls return their error code rather than setting the last
// error.
Error registryError(std::string_view call, std::string_view name, LONG status) {
  return Errorf("%s(%q): %w", call, name, WindowsError(static_cast<std::uint32_t>(status)));
}

bool hasZero(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Result<UniqueRegistryKey> CreateMachineKey(std::string_view path) {
  if (hasZero(path))
    return registryError("RegCreateKeyExW", path, static_cast<LONG>(kErrorInvalidParameter));
  HKEY raw = nullptr;
  const LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(path).c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                      nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS) return registryError("RegCreateKeyExW", path, status);
  // The caller owns the returned key. It holds only KEY_SET_VALUE, so it can be written but not
  // read.
  return UniqueRegistryKey(raw);
}

Result<void> SetStringValue(HKEY key, std::string_view name, std::string_view data) {
  if (hasZero(name) || hasZero(data))
    return registryError("RegSetValueExW", name, static_cast<LONG>(kErrorInvalidParameter));
  const std::wstring wideData = WideFromUtf8(data);
  // REG_SZ data includes its terminating zero.
  const DWORD bytes = static_cast<DWORD>((wideData.size() + 1) * sizeof(wchar_t));
  const LONG status = RegSetValueExW(key, WideFromUtf8(name).c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(wideData.c_str()), bytes);
  if (status != ERROR_SUCCESS) return registryError("RegSetValueExW", name, status);
  return {};
}

Result<void> SetDwordValue(HKEY key, std::string_view name, std::uint32_t data) {
  if (hasZero(name))
    return registryError("RegSetValueExW", name, static_cast<LONG>(kErrorInvalidParameter));
  // Copying into a DWORD makes the pointer below cover exactly the four bytes that REG_DWORD
  // takes.
  const DWORD value = data;
  const LONG status = RegSetValueExW(key, WideFromUtf8(name).c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (status != ERROR_SUCCESS) return registryError("RegSetValueExW", name, status);
  return {};
}

Result<void> DeleteMachineKey(std::string_view path) {
  if (hasZero(path))
    return registryError("RegDeleteKeyExW", path, static_cast<LONG>(kErrorInvalidParameter));
  const LONG status =
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(path).c_str(), KEY_WOW64_64KEY, 0);
  if (status != ERROR_SUCCESS) return registryError("RegDeleteKeyExW", path, status);
  return {};
}

}  // namespace tvn::windows
