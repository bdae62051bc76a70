// Win32Shell for real, only where that is safe: a missing target, and this
// test program started again to run no tests (it writes an empty report,
// which shows that it ran with the parameters given). The elevation prompt
// and the default browser are not exercised here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/windows/win32/win32_handles.h"
#include "platform/windows/win32/win32_shell.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::wstring TempFilePath(std::wstring_view name) {
  std::wstring directory(MAX_PATH + 1, L'\0');
  directory.resize(GetTempPathW(static_cast<DWORD>(directory.size()), directory.data()));
  return directory + std::wstring(name);
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Win32ShellTest, AMissingProgramGivesTheCodeOfWhatIsMissing) {
  Win32Shell shell;
  const struct {
    std::string target;
    std::vector<std::uint32_t> codes;
  } cases[] = {
      {Utf8FromWide(TempFilePath(L"talvane-shell-test-missing.exe")), {kErrorFileNotFound}},
      // Wine names the missing directory; a shell may also just say the
      // file is not there.
      {R"(C:\talvane-shell-test-missing\nothing.exe)", {kErrorPathNotFound, kErrorFileNotFound}},
  };
  for (const auto& c : cases) {
    for (const ShellVerb verb : {ShellVerb::kOpen, ShellVerb::kRunAs}) {
      SCOPED_TRACE(c.target + " " + std::string(ShellVerbName(verb)));
      const Result<void> run = shell.Execute(verb, c.target, "join");
      ASSERT_FALSE(run.has_value());
      const std::optional<std::uint32_t> code = run.error().Code();
      EXPECT_TRUE(code && std::ranges::find(c.codes, *code) != c.codes.end()) << run.error().Text();
    }
  }
}

TEST(Win32ShellTest, OpenStartsTheProgramWithItsParameters) {
  const std::wstring report =
      TempFilePath(L"talvane-shell-test-" + std::to_wstring(GetCurrentProcessId()) + L".xml");
  DeleteFileW(report.c_str());
  Win32Shell shell;
  const std::string parameters =
      "--gtest_filter=NoSuchTest.Nothing \"--gtest_output=xml:" + Utf8FromWide(report) + "\"";
  const Result<void> run = shell.Execute(ShellVerb::kOpen, Utf8FromWide(OwnPath()), parameters);
  ASSERT_TRUE(run.has_value()) << run.error().Text();

  // The shell does not wait for the program; its report shows it ran.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!FileExists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(FileExists(report));
  // Let the child finish writing before the report goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  DeleteFileW(report.c_str());
}

}  // namespace
}  // namespace tvn::windows
