/*
 * Wraps DPAPI's CryptProtectData and CryptUnprotectData behind DataProtection. Protect hands the
 * plaintext and an optional description to the system and copies the returned blob into a vector.
 * Unprotect hands a blob back and returns its plaintext as SecretBytes, with the description, if
 * there is one, as UTF-8. Each buffer DPAPI allocates is taken into an owner that frees it with
 * LocalFree, and the plaintext buffer is zeroed first. Failures carry the Win32 code from
 * GetLastError, wrapped with the name of the call.
 */
#include "platform/windows/win32/win32_handles.h"
// The API headers after windows.h.
#include <dpapi.h>

#include <climits>
#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/win32/win32_data_protection.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

Error ProtectFailure(std::uint32_t code) {
  return Errorf("CryptProtectData: %w", WindowsError(code));
}

Error UnprotectFailure(std::uint32_t code) {
  return Errorf("CryptUnprotectData: %w", WindowsError(code));
}

std::uint32_t LastError() {
  return static_cast<std::uint32_t>(GetLastError());
}

// The plaintext DPAPI hands back: zeroed before it is freed.
struct ZeroingLocalFreer {
  // The size is the blob's cbData, captured when the owner is made, so the zeroing covers the
  // whole plaintext DPAPI returned.
  DWORD size = 0;
  void operator()(BYTE* memory) const {
    SecureZeroMemory(memory, size);
    LocalFree(memory);
  }
};

}  // namespace

Result<std::vector<std::uint8_t>> Win32DataProtection::Protect(
    std::span<const std::uint8_t> plaintext, std::optional<std::string_view> description,
    ProtectionScope scope) {
  // DATA_BLOB holds its size as a DWORD, so a larger span would be cut short by the cast below; it
  // is refused as an invalid parameter before any call.
  if (plaintext.size() > ULONG_MAX) return ProtectFailure(kErrorInvalidParameter);
  // DPAPI only reads the input, though its type says otherwise.
  DATA_BLOB input{static_cast<DWORD>(plaintext.size()), const_cast<BYTE*>(plaintext.data())};
  // An empty description is treated like none, so no text is passed to DPAPI at all.
  const bool described = description.has_value() && !description->empty();
  const std::wstring wideDescription = described ? WideFromUtf8(*description) : std::wstring();
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (scope == ProtectionScope::kLocalMachine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  DATA_BLOB output{};
  if (!CryptProtectData(&input, described ? wideDescription.c_str() : nullptr, nullptr, nullptr,
                        nullptr, flags, &output)) {
    return ProtectFailure(LastError());
  }
  // Owned only so it is freed with LocalFree once copied; it holds ciphertext, so it is not
  // zeroed.
  const UniqueLocal<BYTE> owned(output.pbData);
  return std::vector<std::uint8_t>(output.pbData, output.pbData + output.cbData);
}

Result<Unprotected> Win32DataProtection::Unprotect(std::span<const std::uint8_t> blob) {
  if (blob.size() > ULONG_MAX) return UnprotectFailure(kErrorInvalidParameter);
  DATA_BLOB input{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  LPWSTR rawDescription = nullptr;
  DATA_BLOB output{};
  const BOOL opened = CryptUnprotectData(&input, &rawDescription, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &output);
  // The code is read right after the call, before the owners below are built.
  const std::uint32_t code = opened ? 0 : LastError();
  // Owned before anything else can fail, so that both are always freed.
  const UniqueLocal<wchar_t> description(rawDescription);
  const std::unique_ptr<BYTE, ZeroingLocalFreer> plaintext(output.pbData,
                                                           ZeroingLocalFreer{output.cbData});
  if (!opened) return UnprotectFailure(code);

  // DPAPI gives an empty text for a blob protected without a description.
  std::optional<std::string> text;
  // A null or empty description both come back as no description, matching Protect, which passes
  // none for an empty one.
  if (description != nullptr && description.get()[0] != L'\0') {
    text = Utf8FromWide(description.get());
  }
  return Unprotected{
      .plaintext = SecretBytes(std::span<const std::uint8_t>(output.pbData, output.cbData)),
      .description = std::move(text)};
}

}  // namespace tvn::windows
