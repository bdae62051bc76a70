/*
 * Opens a target with a shell verb through ShellExecuteExW and turns any failure into a Windows
 * error code. Execute rejects arguments with embedded zeros, converts them from UTF-8 to UTF-16
 * and fills a SHELLEXECUTEINFOW. It runs the call inside a ComApartment that lasts for that one
 * call. When the call fails but leaves no last error, CodeOfShellResult maps the shell's own
 * result code in hInstApp instead.
 */
#include "platform/windows/win32/win32_shell.h"

#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
// The API headers after windows.h.
#include <shellapi.h>

#include "platform/windows/windows_call_error.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Single-threaded COM for the length of one call, unless the thread
// already has an apartment of either kind.
class ComApartment {
 public:
  // S_FALSE counts as success, so an existing apartment of the same kind is still balanced by
  // CoUninitialize. A thread already in another kind fails the call, leaving initialized_ false
  // and the thread untouched.
  ComApartment()
      : initialized_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (initialized_) CoUninitialize();
  }

 private:
  bool initialized_;
};

// The Windows error for the shell's own result code, for a failure that
// left no last error.
std::uint32_t CodeOfShellResult(INT_PTR result) {
  // Any code not listed gives 0.
  switch (result) {
    case SE_ERR_FNF:
      return kErrorFileNotFound;
    case SE_ERR_PNF:
      return kErrorPathNotFound;
    case SE_ERR_ACCESSDENIED:
      return kErrorAccessDenied;
    case SE_ERR_OOM:
      return kErrorNotEnoughMemory;
    case SE_ERR_SHARE:
      return kErrorSharingViolation;
    case SE_ERR_NOASSOC:
    case SE_ERR_ASSOCINCOMPLETE:
      return 1155;  // ERROR_NO_ASSOCIATION
    case SE_ERR_DLLNOTFOUND:
      return 1157;  // ERROR_DLL_NOT_FOUND
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return 1156;  // ERROR_DDE_FAIL
    default:
      return 0;
  }
}

// A zero would end the UTF-16 string early at c_str, so the shell would receive a shortened target
// or parameters.
bool HasZero(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Result<void> Win32Shell::Execute(ShellVerb verb, std::string_view target,
                                 std::string_view parameters) {
  if (HasZero(target) || HasZero(parameters))
    return Errorf("ShellExecuteExW: %w", WindowsError(kErrorInvalidParameter));
  const std::wstring wide_verb = WideFromUtf8(ShellVerbName(verb));
  const std::wstring wide_target = WideFromUtf8(target);
  const std::wstring wide_parameters = WideFromUtf8(parameters);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish its work before returning, since the apartment ends with this
  // function; FLAG_NO_UI keeps error dialogs from appearing.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = wide_verb.c_str();
  info.lpFile = wide_target.c_str();
  // Empty parameters are passed as null rather than as an empty string.
  info.lpParameters = parameters.empty() ? nullptr : wide_parameters.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_SHOWNORMAL;

  const ComApartment apartment;
  if (ShellExecuteExW(&info)) return {};
  std::uint32_t code = static_cast<std::uint32_t>(GetLastError());
  // For example, a hInstApp of SE_ERR_FNF gives kErrorFileNotFound; an unknown code leaves 0.
  if (code == 0) code = CodeOfShellResult(reinterpret_cast<INT_PTR>(info.hInstApp));
  return WindowsCallError("ShellExecuteExW", code);
}

}  // namespace tvn::windows
