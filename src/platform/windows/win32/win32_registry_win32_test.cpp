// Win32Registry against the current user's real Run key (under Wine, the
// prefix's HKEY_CURRENT_USER). The tests write only values of their own and
// delete them.
#include <gtest/gtest.h>

#include <string>

#include "base/utf16.h"
#include "platform/windows/registry_behaviour_test.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/win32/win32_registry.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

using testing_registry::RegistryBehaviourTest;
using testing_registry::RegistryUnderTest;
using testing_registry::Succeeds;

// Built once at start-up so the direct Win32 calls below can reach the same key as Win32Registry
// without going through it.
const std::wstring kRunPath = WideFromUtf8(kRunKeyPath);

// Runs the shared registry behaviour tests against the real Win32Registry. The second member
// plants a REG_DWORD straight into the Run key, so those tests can hold a value that was not
// written by the registry under test.
INSTANTIATE_TEST_SUITE_P(Win32, RegistryBehaviourTest, ::testing::Values(+[]() {
                           return RegistryUnderTest{
                               std::make_unique<Win32Registry>(),
                               [](std::string_view name, std::uint32_t value) {
                                 // RegSetKeyValueW takes a pointer and a byte count, so the value
                                 // sits in a DWORD local and its size is 4 bytes.
                                 const DWORD data = value;
                                 // A failing ASSERT here returns only from this lambda, not from
                                 // the test that called it.
                                 ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunPath.c_str(),
                                                           WideFromUtf8(name).c_str(), REG_DWORD,
                                                           &data, sizeof data),
                                           ERROR_SUCCESS);
                               }};
                         }));

// What the registry itself holds under the name: its type and raw bytes.
struct RawValue {
  // Result of the last RegGetValueW call; type and text mean something only when this is
  // ERROR_SUCCESS.
  LONG status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::wstring text;
};

// Reads in two calls. The first has a null buffer and learns only the type and the size in bytes;
// the second reads into a buffer of that size. RRF_RT_ANY lets any type through, so the caller can
// check the type itself.
RawValue ReadRaw(const std::wstring& name) {
  RawValue raw;
  DWORD bytes = 0;
  raw.status = RegGetValueW(HKEY_CURRENT_USER, kRunPath.c_str(), name.c_str(),
                            RRF_RT_ANY | RRF_NOEXPAND, &raw.type, nullptr, &bytes);
  if (raw.status != ERROR_SUCCESS) return raw;
  raw.text.resize(bytes / sizeof(wchar_t));
  raw.status = RegGetValueW(HKEY_CURRENT_USER, kRunPath.c_str(), name.c_str(),
                            RRF_RT_ANY | RRF_NOEXPAND, &raw.type, raw.text.data(), &bytes);
  // The second call sets bytes to what it actually wrote, for example 6 bytes for "ab" plus its
  // zero, which is 3 wchar_t.
  raw.text.resize(bytes / sizeof(wchar_t));
  return raw;
}

TEST(Win32RegistryTest, TheValueIsAStringInTheCurrentUsersRunKey) {
  Win32Registry registry;
  Result<std::unique_ptr<RunKey>> key = registry.CreateRunKey();
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  const std::string name = "TalvaneRegistryTest-raw";
  const std::string command = R"("C:\Program Files\Quenlor\Talvane\talvane.exe" menu-bar)";
  ASSERT_TRUE(Succeeds((*key)->SetString(name, command)));

  const RawValue raw = ReadRaw(WideFromUtf8(name));
  // Deleted before the checks, because an ASSERT that fails returns early and would otherwise
  // leave the value in the Run key.
  EXPECT_TRUE(Succeeds((*key)->DeleteValue(name)));
  ASSERT_EQ(raw.status, ERROR_SUCCESS);
  EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
  // Stored with its terminating zero, as every reader of REG_SZ expects.
  EXPECT_EQ(raw.text, WideFromUtf8(command) + L'\0');
  // Once the value is deleted, the same read must find nothing.
  EXPECT_EQ(ReadRaw(WideFromUtf8(name)).status, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace tvn::windows
