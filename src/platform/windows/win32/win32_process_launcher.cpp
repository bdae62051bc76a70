/*
 * Starts programs with CreateProcessW and finds the system command processor. Start rejects bad
 * input first, converts the path and arguments from UTF-8 to UTF-16, builds a command line from
 * the quoted path followed by the arguments, and returns once the process exists, without waiting
 * for it. CommandProcessorPath joins the system directory with cmd.exe.
 */
#include "platform/windows/win32/win32_process_launcher.h"

#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_call_error.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {

Result<std::string> Win32ProcessLauncher::CommandProcessorPath() {
  wchar_t directory[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH + 1);
  // A length of zero is a failure with the last error set. A length above MAX_PATH is the size the
  // path would need, so it is reported as an insufficient buffer rather than returning a cut-off
  // path.
  if (length == 0 || length > MAX_PATH)
    return WindowsCallError("GetSystemDirectoryW",
                            length == 0 ? GetLastError() : kErrorInsufficientBuffer);
  // Built from the returned length, so the unused zeros of the buffer are left out;
  // "C:\Windows\System32" becomes "C:\Windows\System32\cmd.exe".
  std::wstring cmd(directory, length);
  cmd += L"\\cmd.exe";
  return Utf8FromWide(cmd);
}

Result<void> Win32ProcessLauncher::Start(std::string_view path, std::string_view arguments,
                                         ProcessConsole console) {
  // A path holding a quote could not be quoted on a command line.
  if (path.empty() || path.find_first_of(std::string_view("\0\"", 2)) != std::string_view::npos ||
      arguments.find('\0') != std::string_view::npos)
    return Errorf("CreateProcessW: %w", WindowsError(kErrorInvalidParameter));
  const std::wstring application = WideFromUtf8(path);
  // The quotes keep a path with spaces as a single first word, so C:\Program Files\a.exe stays
  // whole. The arguments follow as given and are not quoted.
  std::wstring commandLine = L"\"" + application + L"\"";
  if (!arguments.empty()) commandLine += L" " + WideFromUtf8(arguments);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const DWORD flags = console == ProcessConsole::kDetached ? DETACHED_PROCESS : 0;
  // CreateProcessW may write into the command line buffer, so it gets the writable data of a
  // string and not a constant.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                      nullptr, nullptr, &startup, &process))
    return WindowsCallError("CreateProcessW", GetLastError());
  // Owning both handles closes them as Start returns, and the started process keeps running.
  const UniqueHandle processHandle(process.hProcess);
  const UniqueHandle threadHandle(process.hThread);
  return {};
}

}  // namespace tvn::windows
