// Win32Files::CancelAtReboot: MoveFileEx can schedule an operation for the
// next start but offers no way to take one back, so the Session Manager's
// lists of them are rewritten without the path's entries.
#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/file_error.h"
#include "platform/windows/path.h"
#include "platform/windows/pending_file_renames.h"
#include "platform/windows/win32/win32_files.h"

namespace tvn::windows {
namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

constexpr wchar_t kSessionManager[] = LR"(SYSTEM\CurrentControlSet\Control\Session Manager)";
// Windows keeps a second list beside the first on some versions; both are
// carried out at the start.
constexpr const wchar_t* kPendingValues[] = {L"PendingFileRenameOperations",
                                             L"PendingFileRenameOperations2"};

// The entries of a REG_MULTI_SZ that may hold empty strings (a deletion's
// target): every string ends with a NUL, and the list with one more.
std::vector<std::string> splitEntries(const std::vector<wchar_t>& data) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != L'\0') continue;
    entries.push_back(Utf8FromWide(std::wstring_view(data.data() + start, i - start)));
    start = i + 1;
  }
  if (start < data.size()) {
    entries.push_back(Utf8FromWide(std::wstring_view(data.data() + start, data.size() - start)));
  }
  // The list's terminator reads as one last empty entry after the pairs.
  if (entries.size() % 2 == 1 && entries.back().empty()) entries.pop_back();
  return entries;
}

std::vector<wchar_t> joinEntries(const std::vector<std::string>& entries) {
  std::vector<wchar_t> data;
  for (const std::string& entry : entries) {
    const std::wstring wide = WideFromUtf8(entry);
    data.insert(data.end(), wide.begin(), wide.end());
    data.push_back(L'\0');
  }
  data.push_back(L'\0');
  return data;
}

// The value's strings; none when it is missing.
Result<std::vector<std::string>> readEntries(HKEY key, const wchar_t* name,
                                             const std::string& path) {
  DWORD type = 0;
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  for (;;) {
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
      return FileError("cancel scheduled delete", path, static_cast<std::uint32_t>(status));
    }
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1);
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
    if (status == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (status != ERROR_SUCCESS) {
      return FileError("cancel scheduled delete", path, static_cast<std::uint32_t>(status));
    }
    data.resize(got / sizeof(wchar_t));
    return splitEntries(data);
  }
}

}  // namespace

Result<void> Win32Files::CancelAtReboot(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  HKEY raw = nullptr;
  const LONG opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &raw);
  if (opened != ERROR_SUCCESS) {
    return FileError("cancel scheduled delete", cleaned, static_cast<std::uint32_t>(opened));
  }
  const UniqueKey key(raw);
  for (const wchar_t* name : kPendingValues) {
    Result<std::vector<std::string>> entries = readEntries(key.get(), name, cleaned);
    if (!entries) return entries.error();
    const std::vector<std::string> kept = WithoutPendingOperationsOn(*entries, cleaned);
    if (kept.size() == entries->size()) continue;
    LONG written = ERROR_SUCCESS;
    if (kept.empty()) {
      written = RegDeleteValueW(key.get(), name);
    } else {
      const std::vector<wchar_t> data = joinEntries(kept);
      written = RegSetValueExW(key.get(), name, 0, REG_MULTI_SZ,
                               reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    }
    if (written != ERROR_SUCCESS) {
      return FileError("cancel scheduled delete", cleaned, static_cast<std::uint32_t>(written));
    }
  }
  return {};
}

}  // namespace tvn::windows
