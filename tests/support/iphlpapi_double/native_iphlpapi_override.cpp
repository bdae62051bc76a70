/*
 * Writes Wine's iphlpapi override under the executable's AppDefaults key in HKEY_CURRENT_USER,
 * keeping the registry status of the first step that fails. The destructor deletes that
 * executable's whole AppDefaults key.
 */
#include "tests/support/iphlpapi_double/native_iphlpapi_override.h"

#include <windows.h>

namespace tvn::testing {

NativeIphlpapiOverride::NativeIphlpapiOverride(std::wstring_view executableName)
    : appKey_(L"Software\\Wine\\AppDefaults\\" + std::wstring(executableName)) {
  HKEY key = nullptr;
  const std::wstring path = appKey_ + L"\\DllOverrides";
  status_ = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr);
  if (status_ != ERROR_SUCCESS) return;
  const std::wstring order = L"native,builtin";
  // The size counts the terminating null.
  status_ =
      RegSetValueExW(key, L"iphlpapi", 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                     static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

NativeIphlpapiOverride::~NativeIphlpapiOverride() {
  RegDeleteTreeW(HKEY_CURRENT_USER, appKey_.c_str());
}

}  // namespace tvn::testing
