#include "tests/support/iphlpapi_double/system_iphlpapi_double.h"

#include <windows.h>

#include "base/utf16.h"

namespace tvn::testing {

SystemIphlpapiDouble::SystemIphlpapiDouble(std::string_view doublePath) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    status_ = GetLastError();
    return;
  }
  installed_ = std::wstring(system, length) + L"\\iphlpapi.dll";
  kept_ = installed_ + L".tvn-kept";
  // A run that ended without putting the file back left the prefix's own
  // under the kept name already: that one is kept, not the double.
  if (GetFileAttributesW(kept_.c_str()) == INVALID_FILE_ATTRIBUTES &&
      !MoveFileExW(installed_.c_str(), kept_.c_str(), 0) &&
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    status_ = GetLastError();
    return;
  }
  if (!CopyFileW(WideFromUtf8(doublePath).c_str(), installed_.c_str(), FALSE))
    status_ = GetLastError();
}

SystemIphlpapiDouble::~SystemIphlpapiDouble() {
  if (kept_.empty()) return;
  if (GetFileAttributesW(kept_.c_str()) != INVALID_FILE_ATTRIBUTES)
    MoveFileExW(kept_.c_str(), installed_.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace tvn::testing
