/*
 * Gives access to the current user's Run key under HKEY_CURRENT_USER. CreateRunKey creates the key
 * when it is missing, while OpenRunKey only opens an existing one. Both return a Win32RunKey that
 * owns the open key and closes it when destroyed. Through it, string values are written as REG_SZ,
 * read back only as REG_SZ, or deleted. Names and data arrive as UTF-8 and are converted for the
 * wide registry calls. Any name or data holding a zero character is refused with invalid parameter
 * before the call, and every error names the call, the value and the returned status.
 */
#include "platform/windows/win32/win32_registry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The registry calls return their error code rather than setting the last
// error.
Error RegistryError(std::string_view call, std::string_view name, LONG status) {
  return Errorf("%s(%q): %w", call, name, WindowsError(static_cast<std::uint32_t>(status)));
}

bool HasZero(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Serves as the unique_ptr deleter, so it runs only for a key that was actually opened.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
// An open registry key: RegCloseKey.
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Both open paths ask for the same rights: reading and setting values, which is all that
// Win32RunKey does.
constexpr REGSAM kAccess = KEY_QUERY_VALUE | KEY_SET_VALUE;

class Win32RunKey : public RunKey {
 public:
  explicit Win32RunKey(UniqueKey key) : key_(std::move(key)) {}

  Result<void> SetString(std::string_view name, std::string_view data) override {
    // The registry would store a zero character inside the data, but every
    // reader of a string value stops at it.
    if (HasZero(name) || HasZero(data))
      return RegistryError("RegSetValueExW", name, static_cast<LONG>(kErrorInvalidParameter));
    const std::wstring wide_name = WideFromUtf8(name);
    const std::wstring wide_data = WideFromUtf8(data);
    // REG_SZ data includes its terminating zero.
    const DWORD bytes = static_cast<DWORD>((wide_data.size() + 1) * sizeof(wchar_t));
    const LONG status = RegSetValueExW(key_.get(), wide_name.c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(wide_data.c_str()), bytes);
    if (status != ERROR_SUCCESS) return RegistryError("RegSetValueExW", name, status);
    return {};
  }

  Result<void> DeleteValue(std::string_view name) override {
    if (HasZero(name))
      return RegistryError("RegDeleteValueW", name, static_cast<LONG>(kErrorInvalidParameter));
    const LONG status = RegDeleteValueW(key_.get(), WideFromUtf8(name).c_str());
    if (status != ERROR_SUCCESS) return RegistryError("RegDeleteValueW", name, status);
    return {};
  }

  Result<std::string> ReadString(std::string_view name) override {
    if (HasZero(name))
      return RegistryError("RegGetValueW", name, static_cast<LONG>(kErrorInvalidParameter));
    const std::wstring wide_name = WideFromUtf8(name);
    // 64 characters is only a first guess; longer values are handled by the retry below.
    std::wstring data(64, L'\0');
    // The value may grow between the calls: ask again with the size the
    // last call reported until it fits.
    for (;;) {
      DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      const LONG status = RegGetValueW(key_.get(), nullptr, wide_name.c_str(), RRF_RT_REG_SZ,
                                       nullptr, data.data(), &bytes);
      if (status == ERROR_MORE_DATA) {
        // The reported size is in bytes. The extra character covers an odd count rounded down by
        // the division, so 13 bytes become 7 characters (14 bytes).
        data.resize(bytes / sizeof(wchar_t) + 1);
        continue;
      }
      if (status != ERROR_SUCCESS) return RegistryError("RegGetValueW", name, status);
      // The size counts the terminating zero RegGetValueW guarantees.
      data.resize(bytes / sizeof(wchar_t));
      // The empty check covers a reported size of zero.
      if (!data.empty() && data.back() == L'\0') data.pop_back();
      return Utf8FromWide(data);
    }
  }

 private:
  UniqueKey key_;
};

std::wstring RunKeyPath() {
  return WideFromUtf8(kRunKeyPath);
}

}  // namespace

Result<std::unique_ptr<RunKey>> Win32Registry::CreateRunKey() {
  HKEY raw = nullptr;
  // Opens the key with the same access when it already exists.
  const LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, RunKeyPath().c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, kAccess, nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS)
    return Errorf("RegCreateKeyExW: %w", WindowsError(static_cast<std::uint32_t>(status)));
  // Converts the derived pointer to the RunKey interface that the Result holds.
  return std::unique_ptr<RunKey>(std::make_unique<Win32RunKey>(UniqueKey(raw)));
}

Result<std::unique_ptr<RunKey>> Win32Registry::OpenRunKey() {
  HKEY raw = nullptr;
  // Unlike CreateRunKey, this fails when the key does not exist.
  const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, RunKeyPath().c_str(), 0, kAccess, &raw);
  if (status != ERROR_SUCCESS)
    return Errorf("RegOpenKeyExW: %w", WindowsError(static_cast<std::uint32_t>(status)));
  return std::unique_ptr<RunKey>(std::make_unique<Win32RunKey>(UniqueKey(raw)));
}

}  // namespace tvn::windows
