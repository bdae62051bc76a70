#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "base/utf16.h"
#include "tests/support/process.h"

namespace tvn::testing {
namespace {

struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }
  void Reset() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
  }
};

// Quoting that CommandLineToArgvW and the C runtime undo exactly.
void AppendArgument(std::wstring& line, const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads what is waiting in the pipe without blocking. False once the pipe
// is closed at the writing end.
bool ReadAvailable(HANDLE handle, std::string* sink) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(handle, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr))
      return false;
    sink->append(buffer, n);
  }
}

}  // namespace

std::string HostPath(const std::string& build_path) {
  std::string path = build_path;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read.handle, &out_write.handle, &inherit, 0) ||
      !CreatePipe(&err_read.handle, &err_write.handle, &inherit, 0)) {
    return Errorf("CreatePipe failed: %d", static_cast<int>(GetLastError()));
  }
  SetHandleInformation(out_read.handle, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.handle, HANDLE_FLAG_INHERIT, 0);

  const std::wstring wide_program = WideFromUtf8(program);
  std::wstring line;
  AppendArgument(line, wide_program);
  for (const std::string& arg : args) {
    line += L' ';
    AppendArgument(line, WideFromUtf8(arg));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write.handle;
  startup.hStdError = err_write.handle;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return Errorf("CreateProcess %s failed: %d", program, static_cast<int>(GetLastError()));
  }
  OwnedHandle process, thread;
  process.handle = info.hProcess;
  thread.handle = info.hThread;
  out_write.Reset();
  err_write.Reset();

  // The output ends when the process does, not when the pipes close: a
  // process the child started may have inherited the writing ends and
  // outlive it (Wine's desktop process, started by the first program that
  // needs a window, does).
  ProcessOutput result;
  bool out_open = true;
  bool err_open = true;
  for (;;) {
    const bool ended = WaitForSingleObject(process.handle, 5) == WAIT_OBJECT_0;
    // After the end, one more read takes everything the child wrote.
    if (out_open) out_open = ReadAvailable(out_read.handle, &result.standard_output);
    if (err_open) err_open = ReadAvailable(err_read.handle, &result.standard_error);
    if (ended) break;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.handle, &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace tvn::testing
