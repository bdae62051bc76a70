#include "platform/windows/win32/win32_process_launcher.h"

#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_call_error.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

Result<void> Win32ProcessLauncher::Start(std::string_view path, std::string_view arguments) {
  // A path holding a quote could not be quoted on a command line.
  if (path.empty() || path.find_first_of(std::string_view("\0\"", 2)) != std::string_view::npos ||
      arguments.find('\0') != std::string_view::npos)
    return Errorf("CreateProcessW: %w", WindowsError(kErrorInvalidParameter));
  const std::wstring application = WideFromUtf8(path);
  std::wstring commandLine = L"\"" + application + L"\"";
  if (!arguments.empty()) commandLine += L" " + WideFromUtf8(arguments);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return WindowsCallError("CreateProcessW", GetLastError());
  const UniqueHandle processHandle(process.hProcess);
  const UniqueHandle threadHandle(process.hThread);
  return {};
}

}  // namespace tvn::windows
