// win32_handles.h first: it brings windows.h.
#include "platform/windows/win32/win32_handles.h"
// The API headers after windows.h.
#include <softpub.h>
#include <wintrust.h>

#include <memory>
#include <string>

#include "base/utf16.h"
#include "platform/windows/file_error.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_signature.h"

namespace tvn::windows {
namespace {

struct ModuleFreer {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

using WinVerifyTrustFunction = LONG(WINAPI*)(HWND, GUID*, LPVOID);

// The verification state WinVerifyTrust keeps between its verify and close
// actions, released on every path.
class trustState {
 public:
  trustState(WinVerifyTrustFunction verify, WINTRUST_DATA& data) : verify_(verify), data_(data) {}
  trustState(const trustState&) = delete;
  trustState& operator=(const trustState&) = delete;
  ~trustState() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    verify_(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }

 private:
  WinVerifyTrustFunction verify_;
  WINTRUST_DATA& data_;
};

}  // namespace

Result<void> Win32SignatureVerifier::VerifyAuthenticode(std::string_view path) {
  const std::string cleaned = path::Clean(path);
  const std::wstring wide = WideFromUtf8(cleaned);
  // Nobody may write the file while it is checked: the handle shares reading
  // only, and WinVerifyTrust reads through it.
  const UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return FileError("verify signature", cleaned, static_cast<std::uint32_t>(GetLastError()));
  }
  const UniqueModule wintrust(
      LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!wintrust) {
    return FileError("loading wintrust.dll", cleaned, static_cast<std::uint32_t>(GetLastError()));
  }
  const auto verify = reinterpret_cast<WinVerifyTrustFunction>(
      reinterpret_cast<void*>(GetProcAddress(wintrust.get(), "WinVerifyTrust")));
  if (verify == nullptr) {
    return FileError("loading WinVerifyTrust", cleaned, static_cast<std::uint32_t>(GetLastError()));
  }

  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = wide.c_str();
  fileInfo.hFile = file.get();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is not asked for: install runs on machines without a
  // network, and a CRL that cannot be fetched would refuse every signed
  // library; the SHA-256 flag is the strict way.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  const trustState release(verify, data);
  if (status != ERROR_SUCCESS) {
    return FileError("verify signature", cleaned, static_cast<std::uint32_t>(status));
  }
  return {};
}

}  // namespace tvn::windows
