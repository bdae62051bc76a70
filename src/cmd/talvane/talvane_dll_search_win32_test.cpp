// talvane.exe in a download folder that also holds DLLs named after system
// DLLs, with the prefix set to prefer a native copy of each (as Windows
// takes a DLL beside the executable before System32's for every DLL that is
// not a KnownDLL): the executable must run and load none of them. It names
// only KnownDLLs in its import table and restricts its DLL search to
// System32 before it loads any other, so the planted copies are never
// looked at.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/path.h"
#include "tests/support/process.h"

namespace tvn::program {
namespace {

// The DLLs talvane.exe calls that are no KnownDLLs (it delay-loads them),
// and one it does not use at all. Not version.dll: Wine's own user32, which
// imports it, resolves it beside the executable as the process starts,
// before any code of the executable runs (Windows resolves a KnownDLL's
// imports in System32).
constexpr std::string_view kPlanted[] = {"iphlpapi", "winhttp",  "crypt32",
                                         "bcrypt",   "comctl32", "wtsapi32"};
// The name the copy runs under: the prefix's overrides are per executable
// name, and other tests set some for talvane.exe.
constexpr std::wstring_view kCopyName = L"talvane-download.exe";

// A folder of its own in the temporary folder, with talvane.exe and the
// planted DLLs; the overrides for the copy's name; all gone with it.
class DownloadFolder {
 public:
  DownloadFolder() {
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    folder_ =
        std::wstring(temp, length) + L"talvane-download-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    add(WideFromUtf8(testing::HostPath(TVN_TALVANE_EXE)), std::wstring(kCopyName));
    for (const std::string_view name : kPlanted)
      add(WideFromUtf8(testing::HostPath(TVN_PLANTED_DLL)), WideFromUtf8(name) + L".dll");

    const std::wstring overrides =
        L"Software\\Wine\\AppDefaults\\" + std::wstring(kCopyName) + L"\\DllOverrides";
    HKEY key = nullptr;
    status_ = RegCreateKeyExW(HKEY_CURRENT_USER, overrides.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr);
    if (status_ != ERROR_SUCCESS) return;
    const std::wstring order = L"native,builtin";
    for (const std::string_view name : kPlanted) {
      const std::wstring value = WideFromUtf8(name);
      if (status_ == ERROR_SUCCESS)
        status_ = RegSetValueExW(key, value.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(order.c_str()),
                                 static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder() {
    RegDeleteTreeW(HKEY_CURRENT_USER,
                   (L"Software\\Wine\\AppDefaults\\" + std::wstring(kCopyName)).c_str());
    for (const std::wstring& file : files_) {
      DeleteFileW(file.c_str());
      DeleteFileW((file + L".loaded").c_str());
    }
    RemoveDirectoryW(folder_.c_str());
  }

  LONG Status() const { return status_ != ERROR_SUCCESS ? status_ : copied_; }
  std::string Executable() const { return Utf8FromWide(folder_ + L"\\" + std::wstring(kCopyName)); }
  // The planted DLLs some process loaded.
  std::vector<std::string> Loaded() const {
    std::vector<std::string> loaded;
    for (const std::string_view name : kPlanted) {
      const std::wstring marker = folder_ + L"\\" + WideFromUtf8(name) + L".dll.loaded";
      if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) loaded.emplace_back(name);
    }
    return loaded;
  }

 private:
  void add(const std::wstring& from, const std::wstring& name) {
    const std::wstring to = folder_ + L"\\" + name;
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE) && copied_ == ERROR_SUCCESS)
      copied_ = static_cast<LONG>(GetLastError());
    files_.push_back(to);
  }

  std::wstring folder_;
  std::vector<std::wstring> files_;
  LONG status_ = ERROR_SUCCESS;
  LONG copied_ = ERROR_SUCCESS;
};

TEST(TalvaneDllSearchWin32Test, PlantedSystemDllsBesideTheExecutableAreNeverLoaded) {
  const DownloadFolder download;
  ASSERT_EQ(download.Status(), ERROR_SUCCESS);
  // A word that only prints the usage, and one that reaches the pipe
  // client over the real Windows facilities (no controller serves the pipe
  // while this test runs).
  const struct {
    std::vector<std::string> args;
    int status;
    std::string_view says;
  } runs[] = {
      {{"help"}, 0, "Usage: talvane"},
      {{"sync-once", "-x"}, 1, "the Talvane service is not available"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.args.front());
    const Result<testing::ProcessOutput> run = testing::RunProcess(download.Executable(), r.args);
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    // It started and ran: a DLL named in its import table would have been
    // taken from the folder, and a copy without the exports ends the start.
    EXPECT_EQ(run->exit_code, r.status);
    EXPECT_NE(run->standard_error.find(r.says), std::string::npos) << run->standard_error;
    EXPECT_EQ(download.Loaded(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tvn::program
