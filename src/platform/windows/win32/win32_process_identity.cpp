/*
 * Answers process identity questions: whether this process or another one runs with an elevated
 * token, and which Remote Desktop Services session a process or the console belongs to. Both
 * elevation queries share TokenElevated, which opens the token of a given process handle for
 * query, reads its TokenElevation class and closes it again. IsElevated hands it the
 * current-process pseudo handle, while IsProcessElevated first opens the process by id. Failed
 * calls become errors carrying the code from GetLastError.
 */
#include "platform/windows/win32/win32_handles.h"
// The API headers after windows.h.
#include <winbase.h>

#include "base/format.h"
#include "platform/windows/win32/win32_process_identity.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Converts the DWORD code to the fixed-width type that WindowsError takes.
std::uint32_t LastError() {
  return static_cast<std::uint32_t>(GetLastError());
}

// Whether the token of `process` is elevated.
Result<bool> TokenElevated(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token))
    return Errorf("OpenProcessToken: %w", WindowsError(LastError()));
  // Owning the token from here closes it on the failure return below as well as on success.
  const UniqueHandle token(raw_token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // TOKEN_ELEVATION has a fixed size, so one call fills it; the returned size is not needed.
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
    return Errorf("GetTokenInformation(TokenElevation): %w", WindowsError(LastError()));
  return elevation.TokenIsElevated != 0;
}

}  // namespace

Result<bool> Win32ProcessIdentity::IsElevated() {
  // The pseudo handle of this process needs no closing.
  return TokenElevated(GetCurrentProcess());
}

SessionId Win32ProcessIdentity::ActiveConsoleSessionId() {
  return WTSGetActiveConsoleSessionId();
}

Result<SessionId> Win32ProcessIdentity::SessionOfProcess(ProcessId pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session))
    return Errorf("ProcessIdToSessionId(%d): %w", pid, WindowsError(LastError()));
  return session;
}

Result<bool> Win32ProcessIdentity::IsProcessElevated(ProcessId pid) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process == nullptr) return Errorf("OpenProcess(%d): %w", pid, WindowsError(LastError()));
  Result<bool> elevated = TokenElevated(process.get());
  // Adds the pid to the message, and %w keeps the token error attached as the cause.
  if (!elevated) return Errorf("process %d: %w", pid, elevated.error());
  return elevated;
}

}  // namespace tvn::windows
