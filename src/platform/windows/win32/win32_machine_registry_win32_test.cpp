// The seams that keep their settings under HKEY_LOCAL_MACHINE, against the
// real registry (under Wine, the prefix's system.reg): the Apps entry and an
// interface's DNS registration, read back value by value with the registry
// API in the 64-bit view. The tests use names of their own and delete them.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/utf16.h"
#include "platform/windows/path.h"
#include "platform/windows/win32/win32_dns_registration.h"
#include "platform/windows/win32/win32_uninstall_registration.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// Reads a REG_SZ value from the 64-bit view of HKEY_LOCAL_MACHINE into a 512-character buffer.
// `out` changes only on success, and the status is returned so callers can check for a specific
// code such as ERROR_FILE_NOT_FOUND.
LONG readString(const std::string& key, const wchar_t* name, std::wstring& out) {
  wchar_t data[512] = {};
  DWORD bytes = sizeof data;
  const LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, WideFromUtf8(key).c_str(), name,
                                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, data, &bytes);
  if (status == ERROR_SUCCESS) out = data;
  return status;
}

// RRF_RT_REG_DWORD limits the read to DWORD values, so a value stored under another type fails
// here instead of being misread.
LONG readDword(const std::string& key, const wchar_t* name, DWORD& out) {
  DWORD bytes = sizeof out;
  return RegGetValueW(HKEY_LOCAL_MACHINE, WideFromUtf8(key).c_str(), name,
                      RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &out, &bytes);
}

TEST(Win32UninstallRegistrationTest, WritesTheAppsEntryAndRemovesIt) {
  const std::string name = "TalvaneSeamTest";
  const std::string key = path::Join(kUninstallKeyPath, name);
  Win32UninstallRegistration apps;
  // Clears any entry left by an earlier run that stopped partway. Its result is ignored because
  // the entry usually does not exist.
  static_cast<void>(apps.Remove(name));
  const UninstallEntry entry{
      .displayName = "Talvane",
      .displayVersion = "1.2.3",
      .publisher = "Quenlor",
      .installLocation = R"(C:\Program Files\Quenlor\Talvane)",
      .uninstallString = R"("C:\Program Files\Quenlor\Talvane\talvane.exe" uninstall)",
      .estimatedSizeKB = 4321,
  };
  // Twice: the second writes over the first.
  ASSERT_TRUE(apps.Register(name, UninstallEntry{.displayName = "old",
                                                 .displayVersion = "0",
                                                 .publisher = "",
                                                 .installLocation = "",
                                                 .uninstallString = "",
                                                 .estimatedSizeKB = 1}));
  // Every string checked below must match `entry`, not the "old" values, which shows this second
  // Register replaced each field.
  Result<void> registered = apps.Register(name, entry);
  ASSERT_TRUE(registered) << registered.error().Text();

  const struct {
    const wchar_t* value;
    std::string want;
  } strings[] = {{L"DisplayName", entry.displayName},
                 {L"DisplayVersion", entry.displayVersion},
                 {L"Publisher", entry.publisher},
                 {L"InstallLocation", entry.installLocation},
                 {L"UninstallString", entry.uninstallString}};
  for (const auto& s : strings) {
    std::wstring got;
    ASSERT_EQ(readString(key, s.value, got), ERROR_SUCCESS) << Utf8FromWide(s.value);
    EXPECT_EQ(Utf8FromWide(got), s.want);
  }
  const struct {
    const wchar_t* value;
    DWORD want;
  } dwords[] = {{L"EstimatedSize", 4321}, {L"NoModify", 1}, {L"NoRepair", 1}};
  for (const auto& d : dwords) {
    DWORD got = 0;
    ASSERT_EQ(readDword(key, d.value, got), ERROR_SUCCESS) << Utf8FromWide(d.value);
    EXPECT_EQ(got, d.want);
  }

  Result<void> removed = apps.Remove(name);
  ASSERT_TRUE(removed) << removed.error().Text();
  std::wstring gone;
  // After Remove, the value can no longer be read, and the read reports the not-found code.
  EXPECT_EQ(readString(key, L"DisplayName", gone), ERROR_FILE_NOT_FOUND);
  // Removing an entry that is already gone is an error that carries the Windows file-not-found
  // code. It is not a silent success.
  Result<void> again = apps.Remove(name);
  ASSERT_FALSE(again);
  EXPECT_TRUE(HasWindowsCode(again.error(), kErrorFileNotFound)) << again.error().Text();
}

TEST(Win32DnsRegistrationTest, TurnsOffRegistrationInTheInterfacesKey) {
  const Guid guid{.data1 = 0x0123abcd,
                  .data2 = 0x4567,
                  .data3 = 0x89ef,
                  .data4 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  // The key name is the GUID in braces with uppercase hex. The eight data4 bytes are split into 2
  // and 6, giving 0123 and 456789ABCDEF.
  EXPECT_EQ(GuidKeyName(guid), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  const std::string key = path::Join(kTcpipInterfacesKeyPath, GuidKeyName(guid));
  Win32DnsRegistration dns;
  Result<void> off = dns.DisableRegistration(guid);
  ASSERT_TRUE(off) << off.error().Text();
  for (const wchar_t* value : {L"RegistrationEnabled", L"RegisterAdapterName"}) {
    // Starts at 7, not 0, so a read that left `got` unchanged cannot pass the check for 0.
    DWORD got = 7;
    ASSERT_EQ(readDword(key, value, got), ERROR_SUCCESS) << Utf8FromWide(value);
    EXPECT_EQ(got, 0u);
  }
  // Removes the interface key the test caused to be written, using the same 64-bit view as the
  // reads.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(key).c_str(), KEY_WOW64_64KEY, 0),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace tvn::windows
