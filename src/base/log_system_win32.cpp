/*
 * Provides the Windows side of the logger's system calls. OpenAppendOutput opens the file for
 * append-only access and wraps the handle in an Output whose Write loops over WriteFile under a
 * mutex. A failed open is reported with the system's message, converted from UTF-16 to UTF-8.
 * LocalCalendarTime wraps localtime_s.
 */
#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "base/log_system.h"
#include "base/utf16.h"

namespace tvn {
namespace {

class AppendFileOutput final : public Output {
 public:
  explicit AppendFileOutput(HANDLE handle) : handle_(handle) {}
  AppendFileOutput(const AppendFileOutput&) = delete;
  AppendFileOutput& operator=(const AppendFileOutput&) = delete;
  // The object owns the handle and closes it once on destruction; copying is deleted so no second
  // object can close it again.
  ~AppendFileOutput() override { CloseHandle(handle_); }

  void Write(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    while (!text.empty()) {
      DWORD written = 0;
      // Each WriteFile call takes at most 1 MiB (1 << 20 bytes), which keeps the size within a
      // DWORD.
      const DWORD chunk = static_cast<DWORD>(text.size() < (1u << 20) ? text.size() : (1u << 20));
      // A failed write, or one that wrote nothing, ends the loop instead of retrying forever.
      if (!WriteFile(handle_, text.data(), chunk, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }

 private:
  const HANDLE handle_;
  std::mutex mutex_;
};

// The system's message for `code`, in English when available, without the
// trailing line end.
std::string WindowsErrorText(DWORD code) {
  wchar_t buffer[512] = {};
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // Asks for US English text first. If that lookup fails, language 0 lets the system pick its
  // default.
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (n == 0)
    n = FormatMessageW(flags, nullptr, code, 0, buffer, static_cast<DWORD>(std::size(buffer)),
                       nullptr);
  if (n == 0) return Format("Windows error %d", code);
  // Trims the CR LF that the system messages end with.
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r'))
    --n;
  return Utf8FromWide(std::wstring_view(buffer, n));
}

}  // namespace

std::optional<std::tm> LocalCalendarTime(std::time_t time) {
  std::tm fields{};
  // localtime_s returns nonzero when it cannot convert the time.
  if (localtime_s(&fields, &time) != 0) return std::nullopt;
  return fields;
}

Result<std::unique_ptr<Output>> OpenAppendOutput(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  const HANDLE handle = CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return Errorf("open %s: %s", path, WindowsErrorText(GetLastError()));
  return std::make_unique<AppendFileOutput>(handle);
}

}  // namespace tvn
