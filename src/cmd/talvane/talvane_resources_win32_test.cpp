// Reads talvane.exe's embedded manifest and version information through the
// Windows resource API.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "tests/support/process.h"

namespace tvn::program {
namespace {

// Opens the executable as a data file and image resource, so its resources can be read without
// running any of its code or resolving its imports; handle stays null if loading fails, and the
// destructor frees it only when set.
struct Module {
  HMODULE handle = nullptr;
  explicit Module(const std::wstring& path)
      : handle(LoadLibraryExW(path.c_str(), nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    if (handle != nullptr) FreeLibrary(handle);
  }
};

std::wstring ExePath() {
  return WideFromUtf8(testing::HostPath(TVN_TALVANE_EXE));
}

TEST(TalvaneResourcesTest, ManifestAsksForNoElevationAndUtf8) {
  const Module module(ExePath());
  ASSERT_NE(module.handle, nullptr);
  // Type 24 is RT_MANIFEST, and ID 1 is the manifest Windows reads when it creates a process from
  // the executable.
  HRSRC found = FindResourceW(module.handle, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = LoadResource(module.handle, found);
  ASSERT_NE(loaded, nullptr);
  // The resource is not null-terminated, so SizeofResource bounds the string.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(module.handle, found));
  // Each fragment only has to appear somewhere in the manifest text.
  for (const char* needle : {R"(level="asInvoker")", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             ">UTF-8</activeCodePage>", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
}

TEST(TalvaneResourcesTest, VersionResourceNamesProductAndCompany) {
  const std::wstring path = ExePath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  const auto query = [&](const wchar_t* key) {
    void* value = nullptr;
    UINT length = 0;
    // The 040904b0 block is US English strings in the UTF-16 code page.
    const std::wstring sub = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    // A missing key or an empty value both give an empty string, so the check fails with a
    // readable mismatch.
    if (!VerQueryValueW(data.data(), sub.c_str(), &value, &length) || length == 0) {
      return std::string();
    }
    return Utf8FromWide(static_cast<const wchar_t*>(value));
  };
  EXPECT_EQ(query(L"ProductName"), "Talvane");
  EXPECT_EQ(query(L"CompanyName"), "Quenlor");
  EXPECT_EQ(query(L"OriginalFilename"), "talvane.exe");
}

}  // namespace
}  // namespace tvn::program
